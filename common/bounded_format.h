// Wide formatting into a fixed buffer that truncates and always terminates.
#pragma once

#include <stddef.h>

// Writes format into out with each "%ls" replaced by the next argument and "%%" by one
// percent sign, stopping after capacity - 1 characters and always storing a terminator right
// after the last character written. Returns the length of the whole result, so a return of
// capacity or more means it was cut. The C runtime's _snwprintf is not used because it leaves
// a result that does not fit unterminated.
size_t bounded_format(wchar_t *out, size_t capacity, const wchar_t *format,
                      const wchar_t *first, const wchar_t *second = nullptr, const wchar_t *third = nullptr);
