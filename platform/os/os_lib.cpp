// Kernel library routines and small driver helpers with kernel meaning:
// number parsing, bounded printing, sorting, integer square root, the
// per-thread pseudo-random generator.
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include "os_internal.h"
#include "qlm_linux_funcs.h"

namespace {

// Parses the whole of `s` as an unsigned number no larger than `max`.
int parse_unsigned(const char *s, unsigned int base, xt_u64 max, xt_u64 *out)
{
    // Base 0 asks for detection from the prefix. Bases above 16 are refused because the digit loop
    // knows nothing past 'f'.
    if (!s || !out || base == 1 || base > 16) return -EINVAL;
    if (*s == '+') s++;
    if (base == 0) {
        // The prefix counts only when a hex digit follows. A bare "0x" falls to the octal branch,
        // reads 0, stops at the 'x' and ends as -EINVAL.
        if (s[0] == '0' && (s[1] == 'x' || s[1] == 'X') && std::isxdigit(static_cast<unsigned char>(s[2]))) {
            base = 16;
            s += 2;
        } else if (s[0] == '0') {
            // The leading zero is left in place as a digit, so that "0" alone still parses.
            base = 8;
        } else {
            base = 10;
        }
    } else if (base == 16 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        s += 2;
    }
    xt_u64 v = 0;
    bool overflow = false;
    const char *start = s;
    for (;; s++) {
        unsigned int d;
        char c = *s;
        if (c >= '0' && c <= '9') d = static_cast<unsigned int>(c - '0');
        else if (c >= 'a' && c <= 'f') d = static_cast<unsigned int>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F') d = static_cast<unsigned int>(c - 'A' + 10);
        else break;
        if (d >= base) break;
        // Scanning goes on after an overflow, so malformed text is reported as -EINVAL even when
        // its number is too large: with a maximum of 255, "256" gives -ERANGE but "256z" gives
        // -EINVAL.
        if (v > (UINT64_MAX - d) / base) overflow = true;
        else v = v * base + d;
    }
    if (s == start) return -EINVAL;
    // One trailing newline is accepted; anything after it is an error.
    if (*s == '\n') s++;
    if (*s) return -EINVAL;
    if (overflow || v > max) return -ERANGE;
    *out = v;
    return 0;
}

thread_local xt_u64 t_rand_state = 1;

}  // namespace

int kstrtou8(const char *s, unsigned int base, xt_u8 *res)
{
    xt_u64 v;
    int rc = parse_unsigned(s, base, UINT8_MAX, &v);
    // On failure *res keeps its old value.
    if (rc == 0) *res = static_cast<xt_u8>(v);
    return rc;
}

int kstrtouint(const char *s, unsigned int base, unsigned int *res)
{
    xt_u64 v;
    int rc = parse_unsigned(s, base, UINT_MAX, &v);
    if (rc == 0) *res = static_cast<unsigned int>(v);
    return rc;
}

int vscnprintf(char *buf, size_t size, const char *fmt, va_list args)
{
    // A zero size must leave here, or size - 1 below would wrap.
    if (size == 0 || !buf) return 0;
    int n = std::vsnprintf(buf, size, fmt ? fmt : "", args);
    if (n < 0) {
        buf[0] = '\0';
        return 0;
    }
    // vsnprintf returns the length the full text needs; callers get what was stored. A
    // 20-character text in an 8-byte buffer gives 7.
    return static_cast<size_t>(n) < size ? n : static_cast<int>(size - 1);
}

int scnprintf(char *buf, size_t size, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int n = vscnprintf(buf, size, fmt, ap);
    va_end(ap);
    return n;
}

static void swap_bytes(void *a, void *b, int size)
{
    unsigned char *x = static_cast<unsigned char *>(a);
    unsigned char *y = static_cast<unsigned char *>(b);
    for (int i = 0; i < size; i++) {
        unsigned char t = x[i];
        x[i] = y[i];
        y[i] = t;
    }
}

// In-place heapsort: no allocation and no recursion, but equal elements may change their order.
void sort(void *base, size_t num, size_t size, int (*cmp_fn)(const void *, const void *),
          void (*swap_fn)(void *, void *, int))
{
    if (!base || !cmp_fn || num < 2 || size == 0) return;
    if (!swap_fn) swap_fn = swap_bytes;
    unsigned char *b = static_cast<unsigned char *>(base);
    auto at = [&](size_t i) { return b + i * size; };
    auto sift = [&](size_t root, size_t n) {
        for (;;) {
            size_t child = 2 * root + 1;
            if (child >= n) return;
            if (child + 1 < n && cmp_fn(at(child), at(child + 1)) < 0) child++;
            if (cmp_fn(at(root), at(child)) >= 0) return;
            swap_fn(at(root), at(child), static_cast<int>(size));
            root = child;
        }
    };
    // Builds the max-heap from the last parent down; with 5 elements the roots are 1, then 0.
    for (size_t i = num / 2; i-- > 0;) sift(i, num);
    // The root is the largest of what remains, so it moves to the end and the heap shrinks by one.
    for (size_t end = num - 1; end > 0; end--) {
        swap_fn(at(0), at(end), static_cast<int>(size));
        sift(0, end);
    }
}

// Finds the root rounded down, one binary digit per step, without division. For x = 10, bit starts
// at 4: r becomes 4 and x 6, then with bit 1 r becomes 3 and x 1, so 3 is returned.
unsigned long linux_int_sqrt(unsigned long x)
{
    unsigned long r = 0, bit = 1UL << (sizeof(unsigned long) * 8 - 2);
    while (bit > x) bit >>= 2;
    while (bit) {
        if (x >= r + bit) {
            x -= r + bit;
            r = (r >> 1) + bit;
        } else {
            r >>= 1;
        }
        bit >>= 2;
    }
    return r;
}

// splitmix64: small state, good spread even for the small seeds the
// libraries use (superblock numbers).
void qlm_srand(xt_u32 seed) { t_rand_state = seed; }

xt_u32 qlm_random(void)
{
    xt_u64 z = (t_rand_state += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    z ^= z >> 31;
    // Keeping the top 31 bits means the result also fits a non-negative int.
    return static_cast<xt_u32>(z >> 33);
}

int linux_kernel_sigaction(int sig, int install)
{
    (void)install;
    // Only the signal number is checked, 1 to 64; no handler changes.
    return sig > 0 && sig < 65 ? 0 : -EINVAL;
}

namespace {
// -1 means no override, so the effective user id decides.
std::atomic<int> g_capable{-1};
}

void qlm_os_set_capable(int held) { g_capable.store(held < 0 ? -1 : held != 0); }

int qlm_capable(int cap)
{
    (void)cap;
    // Serving another process's ioctl: that caller's capability.
    int caller = 0;
    if (qlm_os_user_capable(&caller)) return caller;
    const int held = g_capable.load();
    if (held >= 0) return held;
    return geteuid() == 0 ? 1 : 0;
}
