#!/usr/bin/env python3
"""An LED bar with a push button, on the far end of portsim's cable.

Eight LEDs hang on the data lines D0-D7; the button pulls pin 10 (nACK, status bit 6) low while it
is pressed. Run it with

    portsim --device 'python3 examples/led_bar.py' -- PROGRAM

It draws the bar on standard error each time the data lines change, and the button is pressed for
the reads given by --presses (numbers of status reads, from 1): `--presses 3,4` holds it down for
the third and fourth status read. Without a press list it is never pressed. With --reads N it
goes after N status reads, unplugged: the program's next status read is its end, as the end of a
status script is.
"""

import argparse
import sys

# Status bits 3-7 are pins 15, 13, 12, 10 and 11; BUSY (pin 11) reads inverted, so a status of
# 0x7F is every pin high but for BUSY low.
IDLE_STATUS = 0x7F
BUTTON_BIT = 0x40  # pin 10, nACK


def bar(value):
    return "".join("#" if value >> bit & 1 else "." for bit in range(8))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--presses", default="", help="the status reads, from 1, during which the button is down")
    parser.add_argument("--reads", type=int, default=0, help="status reads to answer before it goes (0: no end)")
    args = parser.parse_args()
    presses = {int(n) for n in args.presses.split(",") if n}

    leds = 0
    status_reads = 0
    for line in sys.stdin:
        words = line.split()  # "out 0x378 179 @1234", "in 0x379 @1300"
        direction, port = words[0], int(words[1], 16)
        if direction == "out" and port == 0x378:
            if words[2] != str(leds):
                leds = int(words[2])
                print(f"led_bar: {bar(leds)}", file=sys.stderr)
        elif direction == "in" and port == 0x379:
            if status_reads == args.reads > 0:
                return
            status_reads += 1
            pressed = status_reads in presses
            print(IDLE_STATUS & ~BUTTON_BIT if pressed else IDLE_STATUS, flush=True)
        elif direction == "in":
            # The data lines as inputs: nothing drives them, they stay pulled up.
            print(0xFF, flush=True)


if __name__ == "__main__":
    main()
