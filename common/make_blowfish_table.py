#!/usr/bin/env python3
"""Writes blowfish_table.cpp: the initial Blowfish subkeys, which are the hexadecimal digits of
the fractional part of pi, eight digits to a 32-bit word (18 words for the P-array, then 4 x 256
for the S-boxes). Pi is computed here with Machin's formula in integer arithmetic only.

Usage: make_blowfish_table.py > blowfish_table.cpp
"""

WORDS = 18 + 4 * 256
GUARD_DIGITS = 16
PER_LINE = 6


def arctan_inverse(x, scale):
    """arctan(1/x) * scale, by its alternating series."""
    total = term = scale // x
    n, sign = 1, 1
    while term:
        term //= x * x
        n += 2
        sign = -sign
        total += sign * (term // n)
    return total


def pi_words():
    scale = 1 << (4 * (8 * WORDS + GUARD_DIGITS))
    pi = 16 * arctan_inverse(5, scale) - 4 * arctan_inverse(239, scale)
    fraction = (pi - 3 * scale) >> (4 * GUARD_DIGITS)
    digits = format(fraction, "x").zfill(8 * WORDS)
    words = [int(digits[8 * i:8 * i + 8], 16) for i in range(WORDS)]
    # Known anchors of the published table.
    assert words[0] == 0x243F6A88 and words[17] == 0x8979FB1B
    assert words[18] == 0xD1310BA6 and words[-1] == 0x3AC372E6
    return words


def emit_words(words, indent):
    for i in range(0, len(words), PER_LINE):
        print(indent + ", ".join("0x%08X" % w for w in words[i:i + PER_LINE]) + ",")


def main():
    words = pi_words()
    print("// The initial Blowfish subkeys: the hexadecimal digits of the fractional part of pi,")
    print("// eight to a word. Written by make_blowfish_table.py; do not edit by hand.")
    print('#include "common/blowfish.h"')
    print()
    print("namespace kor {")
    print()
    print("// clang-format off")
    print("const BlowfishContext kBlowfishInitialTable = {")
    print("    {")
    emit_words(words[:18], " " * 8)
    print("    },")
    print("    {")
    for box in range(4):
        print("        {")
        start = 18 + 256 * box
        emit_words(words[start:start + 256], " " * 12)
        print("        },")
    print("    },")
    print("};")
    print("// clang-format on")
    print()
    print("}  // namespace kor")


if __name__ == "__main__":
    main()
