#!/usr/bin/env bash
# Makes docs/waveform.png, the README's picture of a run as GTKWave shows it: under portsim, the
# portio fixture reads the status lines, then strobes "Hello" out of the data lines as a printer
# port sends bytes, and portsim writes the pins to a VCD file. GTKWave runs on a virtual X display
# and the picture is its window. Run by hand after the README's first command, not in CI; it
# needs gtkwave, xvfb, xauth and imagemagick (apt-get install gtkwave xvfb xauth imagemagick).
#
#   docs/waveform.sh [BUILD_DIR]    default build/default
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/default}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

"$build/portsim/portsim" --vcd "$work/hello.vcd" --status 0xdf --log /dev/null -- \
  "$build/tests/fixtures/portio" ioperm:0x378:3:1 in8:0x379 strobe:72,101,108,108,111 >/dev/null

# From a little before the first change to a little after the last; the stamp after it is the end.
read -r first last < <(grep '^#' "$work/hello.vcd" | tr -d '#' | awk 'NR == 2 {f = $1} {l = p; p = $1} END {print f, l}')
margin=$(((last - first) / 12))

# The data lines once more as one byte, shown as a character.
{
  echo '[size] 1100 520'
  echo '@820'
  echo '#{data} parport.p9_D7 parport.p8_D6 parport.p7_D5 parport.p6_D4 parport.p5_D3 parport.p4_D2 parport.p3_D1 parport.p2_D0'
  echo '@28'
  for line in p2_D0 p3_D1 p4_D2 p5_D3 p6_D4 p7_D5 p8_D6 p9_D7 p15_nERROR p13_SELECT p12_PAPEROUT p10_nACK p11_BUSY \
    p1_nSTROBE p14_nAUTOFD p16_nINIT p17_nSELECTIN; do
    echo "parport.$line"
  done
} >"$work/view.gtkw"
echo "gtkwave::setZoomRangeTimes $((first - margin)) $((last + margin))" >"$work/zoom.tcl"

# GTKWave gets a few seconds to draw; then its window, all that is on the display, is taken.
# In the work folder, so that the window's title names hello.vcd alone.
xvfb-run -a -s '-screen 0 1280x720x24' bash -c '
  cd "$0"
  gtkwave --rcvar "hide_sst on" -S zoom.tcl hello.vcd view.gtkw >gtkwave.log 2>&1 &
  sleep 5
  import -window root screen.png
  kill $!' "$work"
convert "$work/screen.png" -trim +repage docs/waveform.png
echo "docs/waveform.png"
