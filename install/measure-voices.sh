#!/usr/bin/env bash
# Measures how well an offline recogniser understands each offline voice after our own 3-bit
# codec, to choose the voice of install/make-prompts.sh: every digit spoken alone (10) and ten
# strings of five digits (50 digits), each synthesised, encoded with voi as 3-bit ADPCM, decoded
# at 16 kHz and recognised by pocketsphinx with a grammar of spoken digits. Prints, per voice,
# the digits alone recognised and the word errors (edit distance) in the strings.
#
#   install/measure-voices.sh            uses build/bin/voi; needs flite, espeak-ng (optional)
#                                        and pocketsphinx with its en-us model
set -euo pipefail
cd "$(dirname "$0")/.."
voi=${VOI:-build/bin/voi}
[ -x "$voi" ] || { echo "measure-voices: build $voi first" >&2; exit 1; }
command -v pocketsphinx_continuous >/dev/null || {
  echo "measure-voices: pocketsphinx is not installed" >&2
  exit 1
}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cat >"$work/digits.gram" <<'EOF'
#JSGF V1.0;
grammar digits;
public <digits> = ( zero | oh | one | two | three | four | five | six | seven | eight | nine )+ ;
EOF
names=(zero one two three four five six seven eight nine)
strings=(42719 08356 61094 37280 95413 20867 74152 58039 13976 86620)

# speak VOICE TEXT OUT.wav
speak() {
  case "$1" in
    espeak-ng) espeak-ng -v en-us -s 165 -w "$3" "$2" ;;
    *) flite -voice "$1" -t "$2" -o "$3" ;;
  esac
}
# heard VOICE TEXT: what the recogniser makes of TEXT after the codec
heard() {
  speak "$1" "$2" "$work/a.wav"
  "$voi" encode "$work/a.wav" "$work/a.voi" --compression 3 >/dev/null
  "$voi" decode "$work/a.voi" "$work/a16.wav" --rate 16000 >/dev/null
  pocketsphinx_continuous -infile "$work/a16.wav" -jsgf "$work/digits.gram" -logfn /dev/null \
    2>/dev/null | sed 's/\boh\b/zero/g' | tr -s ' \n' ' ' | sed 's/ $//'
}
# errors "A B C" "A C": word edit distance
errors() {
  awk -v a="$1" -v b="$2" 'BEGIN {
    n = split(a, x, " "); m = split(b, y, " ");
    for (i = 0; i <= n; i++) d[i, 0] = i;
    for (j = 0; j <= m; j++) d[0, j] = j;
    for (i = 1; i <= n; i++) for (j = 1; j <= m; j++) {
      c = d[i-1, j-1] + (x[i] != y[j]);
      if (d[i-1, j] + 1 < c) c = d[i-1, j] + 1;
      if (d[i, j-1] + 1 < c) c = d[i, j-1] + 1;
      d[i, j] = c;
    }
    print d[n, m] }'
}

voices=(slt awb rms kal16 kal)
command -v espeak-ng >/dev/null && voices+=(espeak-ng)
for v in "${voices[@]}"; do
  alone=0
  for d in 0 1 2 3 4 5 6 7 8 9; do
    [ "$(heard "$v" "${names[$d]}")" = "${names[$d]}" ] && alone=$((alone + 1))
  done
  wrong=0
  for s in "${strings[@]}"; do
    said=""
    for ((k = 0; k < ${#s}; k++)); do said+="${names[${s:$k:1}]} "; done
    said=${said% }
    wrong=$((wrong + $(errors "$said" "$(heard "$v" "$said")")))
  done
  echo "$v: digits alone $alone of 10; digit strings $wrong errors in 50"
done
