// After a call: the recordings that were no message taken out of the store.
//
// A caller who hangs up right after the beep leaves a few seconds of the line's busy tone or of
// silence, which mervo files like any message. The line supervisor hands what the call filed to
// take_out_hang_ups, which applies the store's one rule (renumber.h: less voice than
// min_seconds is no message) and takes such recordings out through the journaled renumbering,
// under the store lock held exclusively, exactly as mervo-box tidy does.
#pragma once

#include <string>
#include <vector>

#include "store/snapshot.h"

namespace store {

// Of `filed` (what snapshot_store/filed_between found that one call filed), takes out of the
// store every message that holds less voice than `min_seconds` (0 keeps every recording; one
// the PC cannot decode is kept). The messages are judged first without the lock; only when one
// of them is to go is the lock taken (and each judged again under it). `installation` is the
// directory mervo runs in and `voicedir` its voice directory as dovuz.ini spells it (".\voice\").
// Waits at most `lock_wait_ms` for the store lock (another call, a tidy). Returns the messages
// taken out, as they were in `filed`; the rest keep their names unless a message before them went.
// Throws StoreError with one line when the lock is not had in time (kBusy: nothing was changed) or
// a step fails (run again: the journal finishes it).
std::vector<FiledMessage> take_out_hang_ups(const std::string& installation,
                                            const std::string& voicedir,
                                            const std::vector<FiledMessage>& filed,
                                            double min_seconds, int lock_wait_ms);

}  // namespace store
