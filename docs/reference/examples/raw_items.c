/* Writes S6F11's body <L[3] <U4 1001> <U4 12> <L[1] <F4 20.5>>> with the raw
 * item functions and reads it back item by item, staying inside the body. */
#include <tolva/tolva.h>

#include <stdint.h>
#include <stdio.h>

int main(void) {
    unsigned char body[64];
    uint32_t dataId = 1001, eventId = 12;
    float temperature = 20.5f;
    long n = Tolva_DataItemOut(body, 3, LIST_TYPE, NULL);
    n += Tolva_DataItemOut(body + n, 1, UINT_4_TYPE, &dataId);
    n += Tolva_DataItemOut(body + n, 1, UINT_4_TYPE, &eventId);
    n += Tolva_DataItemOut(body + n, 1, LIST_TYPE, NULL);
    n += Tolva_DataItemOut(body + n, 1, FT_4_TYPE, &temperature);
    printf("body: %ld bytes\n", n);

    /* The flat walk: a list header is one item, its members follow it. */
    unsigned char* end = body + n;
    for (unsigned char* item = body; item != NULL && item < end;) {
        /* The header (1 + (format byte AND 3) bytes), then the data, must lie inside. */
        long header = 1 + (item[0] & 3);
        if (end - item < header)
            return 1;
        long bytes = Tolva_GetDataItemBytes(item);
        if (end - item - header < bytes)
            return 1;
        long format = Tolva_GetDataItemType(item);
        unsigned long count = 0;
        if (format == LIST_TYPE) {
            item = Tolva_DataItemIn(item, LIST_TYPE, &count, NULL);
            printf("L[%lu]\n", count);
        } else if (format == UINT_4_TYPE && bytes == 4) {
            uint32_t value = 0;
            item = Tolva_DataItemIn(item, UINT_4_TYPE, &count, &value);
            printf("  U4 %u\n", value);
        } else if (format == FT_4_TYPE && bytes == 4) {
            float value = 0;
            item = Tolva_DataItemIn(item, FT_4_TYPE, &count, &value);
            printf("    F4 %.1f\n", value);
        } else {
            item = Tolva_DataItemInSkip(item, 1);
        }
    }

    /* Skipping: the report list is the 4th item of the walk. */
    unsigned char* report = Tolva_DataItemInSkip(body, 3);
    return Tolva_GetDataItemType(report) == LIST_TYPE ? 0 : 1;
}
