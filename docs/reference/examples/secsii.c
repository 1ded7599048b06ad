/* Encodes <L[2] <A "LOT-7"> <U2[3] 1 2 3>> with a SECSII_ encoder, then walks
 * it with a decoder and prints each item. */
#include <tolva/secsii.h>

#include <stdint.h>
#include <stdio.h>

/* tag_ItemType values: the format byte with its length bits cleared. */
enum { kList = 0x00, kAscii = 0x40, kU2 = 0xA8 };

int main(void) {
    void* encoder = SECSII_CreateEncoder();
    const uint16_t values[3] = {1, 2, 3};
    if (encoder == NULL || SECSII_AddItemToEncoder(encoder, kList, 2, NULL, 0) != 0 ||
        SECSII_AddItemToEncoder(encoder, kAscii, 5, "LOT-7", 5) != 0 ||
        SECSII_AddItemToEncoder(encoder, kU2, 3, values, sizeof values) != 0)
        return 1;

    uint32_t size = 0;
    unsigned char body[64];
    if (SECSII_GetRawDataSize(encoder, &size) != 0 ||
        SECSII_GetRawData(encoder, body, sizeof body) != 0)
        return 1;
    SECSII_DeleteEncoder(encoder);
    printf("%u bytes:", size);
    for (uint32_t i = 0; i < size; ++i)
        printf(" %02X", body[i]);
    printf("\n");

    void* decoder = SECSII_CreateDecoder(body, size);
    long rc = SECSII_GoToHeadItem(decoder);
    while (rc == 0) {
        int32_t format = 0;
        uint32_t bytes = 0, count = 0;
        if (SECSII_GetCurrentItemTypeSizeLength(decoder, &format, &bytes, &count) != 0)
            return 1;
        printf("format 0x%02X, %u elements", (unsigned)format, count);
        if (format == kAscii) {
            char text[16] = {0};
            SECSII_GetCurrentItemDataA(decoder, text, sizeof text - 1);
            printf(": \"%s\"", text);
        } else if (format == kU2) {
            uint16_t got[3] = {0};
            SECSII_GetCurrentItemData(decoder, (unsigned char*)got, sizeof got);
            printf(": %u %u %u", got[0], got[1], got[2]);
        }
        printf("\n");
        rc = SECSII_GoToNextItem(decoder);
    }
    SECSII_DeleteDecoder(decoder);
    return rc == 5 ? 0 : 1; /* 5: the walk passed the last item */
}
