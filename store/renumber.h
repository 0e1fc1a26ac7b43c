// Deleting, tidying and marking messages heard without breaking what mervo relies on.
//
// mervo sees a mailbox's messages as the run 0.voi, 1.voi, ... up to the first missing number,
// files a new recording under the first free number, and starts the owner's listening at the
// number in next.idx. So after a message is deleted the rest are renumbered to stay 0..n-1 in
// their order of arrival (the files' modification times, which renames keep), and next.idx is
// set so that exactly the unheard messages stay unheard.
//
// The change is a journaled sequence that can be cut at any step and finished later. First the
// plan is written to RENUMBER.JNL in the mailbox: which files go, the order of those that stay
// and which of them are heard, each file named by a key that renames do not change (inode,
// modification time, size). Then the files to delete are removed, the others renamed to their
// new numbers (renames never replace; a cycle is broken through a temporary name
// box-<k>.tmp), next.idx is written and the journal removed. Every step only looks at what is
// on disk and the journal, so running the plan again after a crash does the rest: a file
// already moved is not moved again, one already deleted is not missed. A message that mervo
// filed in between (under a number freed by then) is not in the plan: it keeps its place after
// the planned ones and counts as unheard. Every message is on disk exactly once at every step.
//
// A renamed file keeps the case style of its name ("3.VOI" becomes "2.VOI"), so that a store
// carried over from DOS stays as it was. Temporary files that killed runs left behind (next.idx
// written by halves, a journal not yet in place) are removed by the next renumbering.
//
// All of this runs under the store lock held exclusively (lock_store), so that no call files or
// plays a message meanwhile. Failures throw StoreError.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "host/store_lock.h"
#include "store/mailbox.h"

namespace store {

// The journal of a renumbering in progress, in the mailbox directory.
inline constexpr std::string_view kJournalName = "RENUMBER.JNL";

// Called after each step that changed the disk, with its number counted from 1 (tests stop the
// process there to show that every cut is survived).
using StepHook = std::function<void(int step)>;

// Takes the store lock exclusively, waiting at most `timeout_ms`. Throws StoreError (kBusy) with
// a clear line when a call holds it longer; nothing is changed then.
std::unique_ptr<host::StoreLock> lock_store(Store& st, int timeout_ms);

// Deletes the messages `numbers` of mailbox `box` and renumbers the rest. Throws StoreError
// (kNotFound, nothing changed) when one of them does not exist.
void delete_messages(Store& st, const std::string& box, const std::vector<uint16_t>& numbers,
                     const StepHook& hook = {});
// Deletes message `number` of mailbox `box` only while it is still the file `key` (file_key)
// names, as the store finds it: a page that showed another file, or another spelling of the same
// number, deletes nothing (StoreError kConflict).
void delete_message(Store& st, const std::string& box, uint16_t number, const std::string& key,
                    const StepHook& hook = {});

// The rule for what is no message: a recording that holds less voice than `min_seconds`
// (voice_span.h: the span of speech-like sound, not the file's length; the tail after a caller's
// hang-up is tone or silence). 0 keeps every recording; one that cannot be decoded on the PC is
// never judged. The default of mervo-line (after each call) and mervo-box tidy alike.
inline constexpr double kMinMessageSeconds = 2.0;
bool too_little_voice(Store& st, const Mailbox& box, const Message& m, double min_seconds);

// Deletes every message of mailbox `box` that the rule says is none and renumbers the rest.
// With `only`, only messages whose keys (file_key) it holds are judged. Returns the numbers (as
// they were) of the messages dropped.
std::vector<uint16_t> tidy(Store& st, const std::string& box, double min_seconds,
                           const StepHook& hook = {}, const std::set<std::string>* only = nullptr);

// Marks the messages up to and including `upto` heard (every message when absent).
void mark_heard(Store& st, const std::string& box, std::optional<uint16_t> upto,
                const StepHook& hook = {});

// Finishes a renumbering that was cut short; true when there was one. The other changes call it
// first.
bool recover(Store& st, const std::string& box, const StepHook& hook = {});

}  // namespace store
