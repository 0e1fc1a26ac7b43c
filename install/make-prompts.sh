#!/usr/bin/env bash
# Makes every spoken prompt of the installation from its text: flite speaks the text into a WAV
# file with its "slt" voice, and voi encodes it (resampled to 9600 Hz) as 3-bit ADPCM behind
# the voice file header. The results are committed, so a fresh machine needs no speech
# synthesiser; run this again after changing a text or a key in the action files.
#
#   install/make-prompts.sh            uses build/bin/voi of this checkout
#   VOI=/path/to/voi install/make-prompts.sh
#   VOICE=kal16 install/make-prompts.sh   another flite voice
#
# How the voice was chosen: install/measure-voices.sh speaks every digit alone and ten strings
# of five digits with each offline voice of Debian's main archive (flite's slt, awb, rms, kal16,
# kal and espeak-ng's en-us), passes them through our own 3-bit codec and lets pocketsphinx
# (a grammar of spoken digits) recognise them. Measured on 18 December 2026:
#
#   voice       digits alone   errors in 50 digits of strings
#   slt         5 of 10        36
#   awb         3 of 10        35
#   rms         3 of 10        41
#   kal16       5 of 10        38
#   kal         2 of 10        38
#   espeak-ng   2 of 10        41    (the voice of the prompts before)
#
# slt is recognised best alone and as well as any in strings, so the prompts use it.
set -euo pipefail
cd "$(dirname "$0")/.."

voi=${VOI:-build/bin/voi}
voice=${VOICE:-slt}
if [ ! -x "$voi" ]; then
  echo "make-prompts: $voi is missing; build it first (cmake --build build --target voi)" >&2
  exit 1
fi
command -v flite >/dev/null || { echo "make-prompts: flite is not installed" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# say OUTPUT TEXT
say() {
  mkdir -p "$(dirname "$1")"
  flite -voice "$voice" -t "$2" -o "$work/speech.wav"
  "$voi" encode "$work/speech.wav" "$1" --compression 3
  echo "$1"
}

# The keys named here are those of install/actions: BASIC.ACT during the greeting, the
# instructions, the goodbye and the recording; GIVEID.ACT one key per digit of a mailbox;
# RETRIEVE.ACT while messages are played; and the password prompt takes 505 to leave a message.
say install/voice/HELLO.VOI "Hello, you have reached the voice mailbox. \
Please leave your message after the tone. For instructions, press 1. \
To choose a mailbox, press the hash key."
say install/voice/INSTRUCT.VOI "To leave a message, press star and speak after the tone. \
To hear the greeting again, press 0 or 2. For these instructions, press 1. \
To choose a mailbox, press the hash key, then key the mailbox number. \
The owner of a mailbox then keys the password to hear the messages. \
While a message plays, press 2 to hear it again, 1 for the previous message, \
4 for the first message, star to stop, or any other key for the next message."
say install/voice/GIVEID.VOI "Please key the mailbox number."
say install/voice/GIVEPWD.VOI "Please key your password, or five zero five to leave a message \
in this mailbox."
say install/voice/BYE.VOI "Thank you for your call. Goodbye."
say install/voice/NONEWS.VOI "You have no new messages."
say install/voice/SENDCOM.VOI "End of message. Press 2 to hear it again, 1 for the previous \
message, 4 for the first message, star to stop, or any other key for the next message."
say install/voice/BYE2.VOI "No more messages. Press 1 to hear the last message, or 4 to start \
again from the first. Goodbye."
digits=(zero one two three four five six seven eight nine)
for d in 0 1 2 3 4 5 6 7 8 9; do
  say "install/voice/numbers/$d.VOI" "${digits[$d]}"
done
say "install/voice/numbers/#.VOI" "hash"
# mervo-line's short answer to a caller that [screen] blocks, with blocked = "message".
say install/voice/BLOCKED.VOI "This line does not take your call. Goodbye."
say install/voice/333/HELLO.VOI "You have reached mailbox three three three."
say install/owner.voi "Welcome, owner of this mailbox. Here are your messages."
