/* hello.c: the classic, with comments of both kinds. */
#include <stdio.h>

int main(void)
{
    const char *url = "http://example.org"; // quotes are not special
    printf("hello, /* world */\n");          /* not even here */
    return 0; /* a comment
                 over two lines */
}
