#!/usr/bin/env bash
# Redraws the brand images of the start page from simple shapes and DejaVu Sans Bold. Needs
# ImageMagick 6 (/usr/bin/convert), cwebp and fonts-dejavu-core; the build itself only embeds
# the committed results, so none of these is a build dependency.
set -euo pipefail
cd "$(dirname "$0")/.."
convert=/usr/bin/convert
font=/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf
red='#dc1f3d'
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The mark: a red rounded square with a white B, on transparency.
"$convert" -size 510x512 xc:none -fill "$red" -draw 'roundrectangle 15,16 494,495 96,96' \
    -font "$font" -pointsize 360 -fill white -gravity center -annotate +0+6 'B' \
    -define png:color-type=6 PNG32:brelvanta-mark.png

# A wordmark in one ink, 2629 x 423: the mark at the left, the name beside it.
lockup() { # ink output
    "$convert" -size 2629x423 xc:none \
        -fill "$red" -draw 'roundrectangle 0,0 422,422 80,80' \
        -font "$font" -pointsize 300 -fill white -annotate +96+322 'B' \
        -pointsize 300 -fill "$1" -annotate +500+318 'Brelvanta' \
        -define png:color-type=6 "PNG32:$2"
}
lockup '#17171c' brelvanta-dark.png
lockup '#ededf3' brelvanta-light.png

"$convert" brelvanta-dark.png -resize '620x100!' "PNG32:$work/dark-620.png"
"$convert" brelvanta-light.png -resize '620x100!' "PNG32:$work/light-620.png"
cwebp -quiet -q 82 -alpha_q 100 "$work/dark-620.png" -o brelvanta-lockup-dark-620.webp
cwebp -quiet -lossless "$work/light-620.png" -o brelvanta-lockup-light-620.webp
