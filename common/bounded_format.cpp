/*
 * One pass over the format sends each output character through put, which shares the running
 * length by reference, so storing and counting stay in step.
 */
#include "bounded_format.h"

// Counts every character of the whole result but stores only those that fit before the
// terminator's place.
static void put(wchar_t *out, size_t capacity, size_t &length, wchar_t c)
{
    // Adding to length, not subtracting from capacity, keeps a capacity of 0 from wrapping round.
    if (length + 1 < capacity)
        out[length] = c;
    ++length;
}

size_t bounded_format(wchar_t *out, size_t capacity, const wchar_t *format,
                      const wchar_t *first, const wchar_t *second, const wchar_t *third)
{
    const wchar_t *args[] = {first, second, third};
    size_t next_arg = 0;
    size_t length = 0;

    for (const wchar_t *f = format; *f; ++f) {
        if (f[0] == L'%' && f[1] == L'l' && f[2] == L's') {
            // A null argument, or a fourth "%ls", adds nothing.
            const wchar_t *arg = next_arg < 3 && args[next_arg] ? args[next_arg] : L"";
            ++next_arg;
            for (; *arg; ++arg)
                put(out, capacity, length, *arg);
            f += 2;
        } else if (f[0] == L'%' && f[1] == L'%') {
            put(out, capacity, length, L'%');
            ++f;
        } else {
            put(out, capacity, length, *f);
        }
    }

    // Capacity 4 and a result of 6 characters: three are stored, the terminator goes to index 3,
    // and 6 is returned.
    if (capacity > 0)
        out[length < capacity ? length : capacity - 1] = L'\0';
    return length;
}
