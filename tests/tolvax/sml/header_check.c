/* The public header is plain C. */
#include <stddef.h>
#include <tolva/smlparser.h>

/* These offsets and sizes check the structs' layout as compiled in C, so a mismatch stops the
   build. */
_Static_assert(offsetof(SecsDataNode, data) == 24, "pointer after five 32-bit fields");
_Static_assert(offsetof(SecsDataNode, tagName) == 32, "tag name after the data pointer");
_Static_assert(offsetof(SecsDataNode, children) == 80, "children last");
_Static_assert(offsetof(MsgScript, body) == 48, "body after name, stream, function, W-bit");
_Static_assert(offsetof(MsgScript, direction) == 72, "direction last");
_Static_assert(sizeof(MsgIfRule) == 40, "reply name and condition");
_Static_assert(sizeof(ScriptEntry) == 36, "name and period");

/* Returns SecsDataNode's size as compiled in C. */
int sml_header_check_size(void) {
    return (int)sizeof(SecsDataNode);
}
