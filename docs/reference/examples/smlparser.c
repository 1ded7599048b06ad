/* Parses an SML file and prints its messages, their item trees and IF rules,
 * and the ENABLE and EVERY entries. */
#include <tolva/smlparser.h>

#include <stdio.h>

static void PrintItem(const SecsDataNode* node) {
    printf("%*s<type %u, %d%s", 2 * (node->level + 1), "", node->type, node->count,
           node->variable ? " (N)" : "");
    if (node->tagName[0] != '\0')
        printf(" TAG=%s", node->tagName);
    printf(">\n");
    if (node->type == 1 && node->children != NULL) /* a list with its members */
        for (int i = 0; i < node->count; ++i)
            PrintItem(node->children[i]);
}

int main(int argc, char** argv) {
    const char* path = argc > 1 ? argv[1] : "example.sml";
    char error[128] = {0};
    MsgScript** messages = NULL;
    ScriptEntry** entries = NULL;
    int messageCount = 0, entryCount = 0;
    int rc = SMLParser_AllocMsgScriptList(path, error, sizeof error, &messages, &messageCount,
                                          &entries, &entryCount);
    if (rc != SML_PARSE_OK) {
        fprintf(stderr, "%s: %s\n", path, rc == SML_PARSE_CANNOT_OPEN ? "cannot open" : error);
        SMLParser_FreeScriptList(entries, entryCount);
        return 1;
    }
    for (int i = 0; i < messageCount; ++i) {
        const MsgScript* m = messages[i];
        printf("%s: S%uF%u%s\n", m->name, m->stream, m->function, m->wbit ? " W" : "");
        if (m->body != NULL)
            PrintItem(m->body);
        for (uint32_t r = 0; r < m->ifRuleCount; ++r)
            printf("  IF received: reply %s\n", m->ifRules[r].replyName);
    }
    for (int i = 0; i < entryCount; ++i)
        printf("%s %s\n", entries[i]->period == 0 ? "ENABLE" : "EVERY", entries[i]->name);
    SMLParser_FreeMsgList(messages, messageCount);
    SMLParser_FreeScriptList(entries, entryCount);
    return 0;
}
