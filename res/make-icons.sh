#!/usr/bin/env bash
# Draws the icon images from dubrik.svg and writes the icon group that names them.
# The results are committed, so a build needs none of these tools (Debian: librsvg2-bin).
set -euo pipefail
cd "$(dirname "$0")"
sizes=(16 24 32 48 64 128 256)
for s in "${sizes[@]}"; do
  rsvg-convert -w "$s" -h "$s" -f png dubrik.svg -o "icons/dubrik-$s.png"
done
# The group directory: one 14-byte entry a PNG image, images numbered 3 to 9.
python3 - "${sizes[@]}" <<'PY'
import os, struct, sys
sizes = [int(s) for s in sys.argv[1:]]
data = struct.pack('<HHH', 0, 1, len(sizes))
for n, s in enumerate(sizes):
    size = os.path.getsize(f'icons/dubrik-{s}.png')
    dim = 0 if s == 256 else s
    data += struct.pack('<BBBBHHIH', dim, dim, 0, 0, 1, 32, size, 3 + n)
open('icons/dubrik.grp', 'wb').write(data)
PY
