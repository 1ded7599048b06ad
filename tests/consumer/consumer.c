/* Uses each C family of the installed headers once: a body written with the
 * raw item functions, read back through a SECSII_ decoder, and recognised by
 * the format layer against an SML file, whose tag then holds the value sent.
 * Exits 0 and prints "consumer: ok" when every step gave what it should. */
#define _POSIX_C_SOURCE 200809L /* mkstemp */
#include <tolva/secsii.h>
#include <tolva/tolva.h>
#include <tolva/tolvax.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static int Fail(const char* step) {
    fprintf(stderr, "consumer: %s failed\n", step);
    return 1;
}

int main(void) {
    /* <L[2] <A "MODEL"> <U4 7>> */
    unsigned char body[32];
    unsigned int svid = 7;
    long n = Tolva_DataItemOut(body, 2, LIST_TYPE, NULL);
    n += Tolva_DataItemOut(body + n, 5, ASCII_TYPE, "MODEL");
    n += Tolva_DataItemOut(body + n, 1, UINT_4_TYPE, &svid);
    if (n != 15)
        return Fail("Tolva_DataItemOut");

    void* decoder = SECSII_CreateDecoder(body, (unsigned int)n);
    int32_t format = 0;
    uint32_t size = 0, length = 0;
    if (decoder == NULL || SECSII_GoToHeadItem(decoder) != 0 || SECSII_GoToNextItem(decoder) != 0 ||
        SECSII_GetCurrentItemTypeSizeLength(decoder, &format, &size, &length) != 0 ||
        format != ASCII_TYPE - 1 || length != 5)
        return Fail("SECSII decoder");
    SECSII_DeleteDecoder(decoder);

    char path[] = "/tmp/tolva-consumer-XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0)
        return Fail("mkstemp");
    const char* sml = "Report: S6F11 W\n<L [2]\n  <A [0..20] TAG=MDLN>\n  <U4 [1] TAG=SVID>\n>.\n";
    if (write(fd, sml, strlen(sml)) != (ssize_t)strlen(sml))
        return Fail("write");
    close(fd);
    long rc = TolvaX_NewMsgFmtClt("fmts", path);
    if (rc == 0)
        rc = TolvaX_NewTagClt("tags", path);
    unlink(path);
    if (rc != 0)
        return Fail("TolvaX_NewMsgFmtClt");
    char matched[TOLVAX_NAME_SIZE] = {0};
    if (TolvaX_CompareFormatAndStorageItems2("fmts", "tags", 6, 11, 1, n, body, matched) != 0 ||
        strcmp(matched, "Report") != 0)
        return Fail("TolvaX_CompareFormatAndStorageItems2");
    unsigned int value = 0;
    if (TolvaX_GetItemValue("tags", "SVID", 0, &value, sizeof value) != 0 || value != 7)
        return Fail("TolvaX_GetItemValue");
    TolvaX_DeleteTagClt("tags");
    TolvaX_DeleteFmtClt("fmts");

    puts("consumer: ok");
    return 0;
}
