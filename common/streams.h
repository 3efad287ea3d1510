/* What both filters do with their standard streams: the part that the scanners see. Included
   into each scanner description's definitions, which flex puts before its own defaults of the
   YY_* macros, so that these take their place. The rest, how the block is written, how input
   is read and waited for, and how a failure ends the program, is streams.cc, linked into both. */
#include <cstddef>
#include <cstring>

/* libfl, written in C, declares the scanner with C linkage. */
#define YY_DECL extern "C" int yylex(void)
#define YY_USER_INIT set_up_streams()
#define YY_FATAL_ERROR(msg) fail(msg)
/* What one read asks for: flex's own figure, named here beside the read path that relies on
   it. */
#define YY_READ_BUF_SIZE 8192

/* Before the first read or write. */
void set_up_streams(void);
/* One read of what standard input has, with YY_INPUT's result: 0 at its end. */
int read_input(char *buf, int size);
/* flex's fatal error: writes out the block, then the message, and exits with status 2. */
[[noreturn]] void fail(const char *message);

/* The output's own block, written out when the next bytes do not fit, before a read that may
   wait, before a message and at exit. Stdio never holds the output, so stdbuf changes nothing. */
constexpr size_t block_size = 8192;
extern char block[block_size];
extern size_t held;

/* Appends `length` bytes, of any number, where the block may lack room for them: fills it,
   writes it out and goes on. */
void append_more(const char *bytes, size_t length);

/* The appends' contracts, checked in the debug and sanitized builds: a breach is a defect, and
   aborts with the condition that failed. */
#if !defined(NDEBUG) || defined(TEXTFILTERS_CHECKED)
[[noreturn]] void contract_broken(const char *condition);
#define STREAMS_EXPECT(condition) ((condition) ? static_cast<void>(0) : contract_broken(#condition))
#else
#define STREAMS_EXPECT(condition) static_cast<void>(0)
#endif

/* Appends at most 16 bytes with a few fixed-size moves, which overlap where `length` falls
   between their sizes: a call of memcpy costs more than such a copy. A longer call would copy
   only its two ends. */
static inline void append(const char *bytes, size_t length)
{
    STREAMS_EXPECT(length <= 16);
    if (length > block_size - held) return append_more(bytes, length);
    char *const to = block + held;
    if (length >= 8) {
        memcpy(to, bytes, 8);
        memcpy(to + length - 8, bytes + length - 8, 8);
    } else if (length >= 4) {
        memcpy(to, bytes, 4);
        memcpy(to + length - 4, bytes + length - 4, 4);
    } else if (length > 0) {
        to[0] = bytes[0];
        to[length / 2] = bytes[length / 2];
        to[length - 1] = bytes[length - 1];
    }
    held += length;
}

#ifdef YY_BUF_SIZE  // in a scanner
[[maybe_unused]] static void yy_fatal_error(const char *msg);  // flex's, replaced by fail()

/* flex's buffer holds the bytes that a refill moves, the scanner's longest match that is not
   settled yet (its own longest_unsettled_match), then one read and its two end markers: so 8
   bytes can be read from the start of any match. */
static_assert(YY_BUF_SIZE >= longest_unsettled_match + YY_READ_BUF_SIZE + 8,
              "no 8 bytes past a match");
#endif

/* Appends at most 8 bytes of a match, with one fixed-size move and no branch on the length. */
static inline void append_match(const char *bytes, size_t length)
{
    STREAMS_EXPECT(length <= 8);
    if (block_size - held < 8) return append_more(bytes, length);
    memcpy(block + held, bytes, 8);
    held += length;
}
