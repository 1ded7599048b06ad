/* What a C caller writes: the automation values and the registry functions
 * through the C headers alone. */
#include <tolva/platform/automation.h>
#include <tolva/platform/component.h>
#include <tolva/platform/registry.h>

#include <string.h>

/* Builds VT_ARRAY|VT_UI1 {1, 2, 3} and a BSTR "ab", copies the array
 * through a VARIANT, and returns the sum of the copy's bytes plus the string's
 * length; -1 on any failure. */
int TolvaTest_CCaller(void) {
    SAFEARRAY* sa = TolvaPlatform_SafeArrayCreateVector(VT_UI1, 0, 3);
    if (sa == NULL)
        return -1;
    unsigned char* data = NULL;
    if (TolvaPlatform_SafeArrayAccessData(sa, (void**)&data) != S_OK)
        return -1;
    data[0] = 1;
    data[1] = 2;
    data[2] = 3;
    TolvaPlatform_SafeArrayUnaccessData(sa);
    VARIANT v;
    TolvaPlatform_VariantInit(&v);
    v.vt = VT_ARRAY | VT_UI1;
    v.parray = sa;
    VARIANT copy;
    TolvaPlatform_VariantInit(&copy);
    if (TolvaPlatform_VariantCopy(&copy, &v) != S_OK)
        return -1;
    TolvaPlatform_VariantClear(&v);
    const unsigned char* c = (const unsigned char*)copy.parray->pvData;
    int sum = c[0] + c[1] + c[2];
    TolvaPlatform_VariantClear(&copy);
    BSTR s = TolvaPlatform_BstrFromCodePage("ab", 2);
    sum += (int)TolvaPlatform_SysStringLen(s);
    TolvaPlatform_SysFreeString(s);
    GUID g;
    if (TolvaPlatform_GUIDFromString("{00020400-0000-0000-C000-000000000046}", &g) != S_OK)
        return -1;
    return g.Data1 == 0x00020400 ? sum : -1;
}
