/* The format layer without a link: example.sml loaded as formats and tags,
 * a received S6F11 body recognised and its values stored into tags, then the
 * reply S6F12 built by name from a tag value. */
#include <tolva/tolvax.h>

#include <stdio.h>

int main(int argc, char** argv) {
    const char* sml = argc > 1 ? argv[1] : "example.sml";
    long rc = TolvaX_NewMsgFmtClt("FMTS", sml);
    if (rc == 0)
        rc = TolvaX_NewTagClt("TAGS", sml);
    if (rc != 0) {
        fprintf(stderr, "loading %s: ReturnValue %ld\n", sml, rc);
        return 1;
    }

    /* What a session would hand over in EventData: S6F11 W and its body. */
    unsigned char body[64];
    uint32_t dataId = 1001, eventId = 12;
    float temperature = 20.5f;
    long n = Tolva_DataItemOut(body, 3, LIST_TYPE, NULL);
    n += Tolva_DataItemOut(body + n, 1, UINT_4_TYPE, &dataId);
    n += Tolva_DataItemOut(body + n, 1, UINT_4_TYPE, &eventId);
    n += Tolva_DataItemOut(body + n, 1, FT_4_TYPE, &temperature);
    char matched[TOLVAX_NAME_SIZE] = {0};
    rc = TolvaX_CompareFormatAndStorageItems2("FMTS", "TAGS", 6, 11, 1, n, body, matched);
    printf("S6F11 matches %s (ReturnValue %ld)\n", matched, rc);

    long type = 0, length = 0;
    unsigned int bytes = 0;
    float stored = 0;
    if (TolvaX_GetItemInfo("TAGS", "TEMPERATURE", 0, &type, &length, &bytes) != 0 ||
        TolvaX_GetItemValue("TAGS", "TEMPERATURE", 0, &stored, sizeof stored) != 0)
        return 1;
    printf("TEMPERATURE: type %ld, %ld element(s), %.1f\n", type, length, stored);

    unsigned char accepted = 0;
    long stream = 0, function = 0, wbit = 0;
    VARIANT reply;
    TolvaPlatform_VariantInit(&reply);
    if (TolvaX_SetItemValue("TAGS", "ACKC6", 0, BINARY_TYPE, 1, &accepted, 1) != 0 ||
        TolvaX_EncodeMessage("FMTS", "Event_Report_Ack", "TAGS", &stream, &function, &wbit,
                             &reply) != 0)
        return 1;
    /* The body comes as a byte array (VT_ARRAY | VT_UI1). */
    const SAFEARRAY* array = reply.parray;
    const unsigned char* data = array->pvData;
    printf("Event_Report_Ack: S%ldF%ld%s,", stream, function, wbit ? " W" : "");
    for (uint32_t i = 0; i < array->rgsabound[0].cElements; ++i)
        printf(" %02X", data[i]);
    printf("\n");
    TolvaPlatform_VariantClear(&reply);

    TolvaX_DeleteTagClt("TAGS");
    TolvaX_DeleteFmtClt("FMTS");
    return 0;
}
