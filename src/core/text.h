// The texts that every report shares: time text, real-number text,
// integer text, and alignment in columns counted in code points.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// The local calendar time (the host's time zone) of a Unix time value as
// "DD.MM.YYYY HH:MM:SS.ffffff". The fraction is rounded to whole
// microseconds, halves to even, and a rounding that reaches the next (or
// previous) second carries into the calendar. A leap second shows as :59.
std::string time_text(double unix_time);

// The shortest decimal that reads back as the same double (of several, the
// nearest to its exact value), with a point whatever the locale.
// Positional for zero and for magnitudes in [0.0001, 1e16), with ".0" when
// no fractional digit remains (2.0, 0.00012); scientific otherwise, with a
// sign and at least two exponent digits (1.2e-05, 1e+16).
std::string real_text(double value);

// Plain decimal with a leading minus sign when negative.
std::string integer_text(long long value);

// The number of Unicode code points in a UTF-8 text. A byte that is not a
// continuation byte counts as one, so that malformed text still measures.
std::size_t code_points(std::string_view text);

// Blanks on the right up to width code points; a longer text stays whole.
std::string align_left(std::string_view text, std::size_t width);

// Half the missing blanks, rounded down, on the left, the rest on the right.
std::string align_center(std::string_view text, std::size_t width);

// The text as valid UTF-8 with nothing that can steer a terminal or hide
// on it: every control character (code points 1 to 31 and 127 to 159),
// every format character of Unicode (category Cf: the bidirectional
// controls, the zero-width characters, U+FEFF, U+2060 to U+2064, the soft
// hyphen, the tags U+E0000 to U+E007F, ...), the line and paragraph
// separators U+2028 and U+2029, the Hangul fillers (U+115F, U+1160,
// U+3164, U+FFA0) and every byte that is not UTF-8 replaced by '?', as ls
// shows such bytes in file names. What a terminal is given of a text that
// a server chose or a user typed, and what standard error quotes.
std::string printable(std::string_view text);
