#!/usr/bin/env bash
# The example host plays the AdLib through SDL (its disk driver: the sound
# card's stream into a file) until "q" comes, and stops cleanly: exit 0, and
# what reached the "card" is not silence.
#   embed_test.sh EMBED SONG SCRATCH_DIR
set -euo pipefail
embed=$1 song=$2 scratch=$3
rm -rf "$scratch" && mkdir -p "$scratch"
trap 'rm -rf "$scratch"' EXIT
out=$scratch/card.raw
# The keys come once a second of sound has reached the card (however slowly
# this machine or a sanitizer makes it), "q" a little later; 40 s at most.
card_bytes() { stat -c %s "$out" 2>/dev/null || echo 0; }
{
    for _ in $(seq 400); do
        (($(card_bytes) > 48000 * 8)) && break
        sleep 0.1
    done
    echo f
    sleep 0.5
    echo q
} | SDL_AUDIODRIVER=disk SDL_DISKAUDIOFILE=$out SDL_DISKAUDIODELAY=10 "$embed" adlib "$song" 2>"$scratch/err"
grep -q "effect: refused: effects play only while the Roland plays" "$scratch/err" ||
    { echo "no refusal of the effect on the AdLib:"; cat "$scratch/err"; exit 1; } >&2
# float samples: some byte other than zero beyond the first half second
size=$(stat -c %s "$out")
((size > 48000 * 8)) || { echo "only $size bytes reached the card" >&2; exit 1; }
nonzero=$(tail -c +$((48000 * 4)) "$out" | tr -d '\0' | head -c 1 | wc -c || true)
((nonzero > 0)) || { echo "the card got silence" >&2; exit 1; }

# Without a sound card, SDL's ALSA driver fails to open one: one line says so
# (alsa-lib's own eight lines of diagnostics stay off standard error), exit 1.
if ! compgen -G '/dev/snd/pcmC*' >/dev/null; then
    status=0
    SDL_AUDIODRIVER=alsa "$embed" adlib "$song" </dev/null 2>"$scratch/err.alsa" || status=$?
    ((status == 1)) || { echo "without a card: exit $status" >&2; exit 1; }
    [[ $(wc -l <"$scratch/err.alsa") == 1 && $(cat "$scratch/err.alsa") == "embed: "* ]] ||
        { echo "without a card, standard error was:"; cat "$scratch/err.alsa"; exit 1; } >&2
fi
