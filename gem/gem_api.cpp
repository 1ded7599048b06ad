#include <tolva/gem/equipment.h>
#include <tolva/gem/gem.h>

#include <cstring>
#include <new>

struct TolvaGemEquipment {
    std::unique_ptr<Tolva::Gem::Equipment> equipment;
};

namespace {

using namespace Tolva::Gem;

void CopyText(const std::string& text, char* out, size_t size) {
    if (out == nullptr || size == 0)
        return;
    const size_t n = std::min(text.size(), size - 1);
    std::memcpy(out, text.data(), n);
    out[n] = '\0';
}

// Runs body, turning anything thrown into a result code.
template <typename Body>
int32_t Guard(TolvaGemEquipment* e, Body body) {
    if (e == nullptr || !e->equipment)
        return TOLVAGEM_ERR_ARGUMENT;
    try {
        return body(*e->equipment);
    } catch (const std::bad_alloc&) {
        return TOLVAGEM_ERR_INTERNAL;
    } catch (...) {
        return TOLVAGEM_ERR_INTERNAL;
    }
}

int32_t Result(bool ok, int32_t failure) {
    return ok ? TOLVAGEM_OK : failure;
}

}  // namespace

extern "C" {

int32_t TolvaGem_CreateFromModel(const char* path, TolvaGemEquipment** out, char* error,
                                 size_t errorSize) {
    if (path == nullptr || out == nullptr)
        return TOLVAGEM_ERR_ARGUMENT;
    *out = nullptr;
    try {
        std::string message;
        auto model = Model::Load(path, message);
        if (!model) {
            CopyText(message, error, errorSize);
            return TOLVAGEM_ERR_MODEL;
        }
        auto handle = std::make_unique<TolvaGemEquipment>();
        handle->equipment = std::make_unique<Equipment>(std::move(*model));
        *out = handle.release();
        return TOLVAGEM_OK;
    } catch (...) {
        return TOLVAGEM_ERR_INTERNAL;
    }
}

int32_t TolvaGem_Destroy(TolvaGemEquipment* equipment) {
    try {
        delete equipment;
    } catch (...) {
        return TOLVAGEM_ERR_INTERNAL;
    }
    return TOLVAGEM_OK;
}

int32_t TolvaGem_Start(TolvaGemEquipment* e, const TolvaSettings* link, char* error,
                       size_t errorSize) {
    if (link == nullptr)
        return TOLVAGEM_ERR_ARGUMENT;
    return Guard(e, [&](Equipment& eq) {
        std::string message;
        if (eq.Start(*link, message))
            return TOLVAGEM_OK;
        CopyText(message, error, errorSize);
        return TOLVAGEM_ERR_START;
    });
}

int32_t TolvaGem_Stop(TolvaGemEquipment* e) {
    return Guard(e, [](Equipment& eq) {
        eq.Stop();
        return TOLVAGEM_OK;
    });
}

int32_t TolvaGem_EnableCommunication(TolvaGemEquipment* e, int32_t enabled) {
    return Guard(e, [&](Equipment& eq) {
        eq.EnableCommunication(enabled != 0);
        return TOLVAGEM_OK;
    });
}

int32_t TolvaGem_SwitchOnline(TolvaGemEquipment* e) {
    return Guard(e, [](Equipment& eq) {
        eq.SwitchOnline();
        return TOLVAGEM_OK;
    });
}

int32_t TolvaGem_SwitchOffline(TolvaGemEquipment* e) {
    return Guard(e, [](Equipment& eq) {
        eq.SwitchOffline();
        return TOLVAGEM_OK;
    });
}

int32_t TolvaGem_SwitchRemote(TolvaGemEquipment* e, int32_t remote) {
    return Guard(e, [&](Equipment& eq) {
        if (remote)
            eq.SwitchRemote();
        else
            eq.SwitchLocal();
        return TOLVAGEM_OK;
    });
}

int32_t TolvaGem_GetStates(TolvaGemEquipment* e, int32_t* commState, int32_t* controlState) {
    return Guard(e, [&](Equipment& eq) {
        if (commState)
            *commState = static_cast<int32_t>(eq.commState());
        if (controlState)
            *controlState = static_cast<int32_t>(eq.controlState());
        return TOLVAGEM_OK;
    });
}

int32_t TolvaGem_SetValue(TolvaGemEquipment* e, uint64_t vid, const uint8_t* item, size_t length) {
    if (item == nullptr)
        return TOLVAGEM_ERR_ARGUMENT;
    return Guard(e, [&](Equipment& eq) {
        Value v;
        if (!Value::Decode(item, length, v))
            return TOLVAGEM_ERR_FORMAT;
        if (!eq.model().FindVariable(vid))
            return TOLVAGEM_ERR_UNKNOWN_ID;
        return Result(eq.SetValue(vid, v), TOLVAGEM_ERR_FORMAT);
    });
}

int32_t TolvaGem_GetValue(TolvaGemEquipment* e, uint64_t vid, uint8_t* buffer, size_t size,
                          size_t* needed) {
    return Guard(e, [&](Equipment& eq) {
        auto v = eq.GetValue(vid);
        if (!v)
            return TOLVAGEM_ERR_UNKNOWN_ID;
        const std::vector<uint8_t> bytes = v->Encode();
        if (needed)
            *needed = bytes.size();
        if (buffer == nullptr || size < bytes.size())
            return TOLVAGEM_ERR_BUFFER;
        std::memcpy(buffer, bytes.data(), bytes.size());
        return TOLVAGEM_OK;
    });
}

int32_t TolvaGem_FireEvent(TolvaGemEquipment* e, uint64_t ceid) {
    return Guard(
        e, [&](Equipment& eq) { return Result(eq.FireEvent(ceid), TOLVAGEM_ERR_UNKNOWN_ID); });
}

int32_t TolvaGem_SetAlarm(TolvaGemEquipment* e, uint64_t alid) {
    return Guard(e,
                 [&](Equipment& eq) { return Result(eq.SetAlarm(alid), TOLVAGEM_ERR_UNKNOWN_ID); });
}

int32_t TolvaGem_ClearAlarm(TolvaGemEquipment* e, uint64_t alid) {
    return Guard(
        e, [&](Equipment& eq) { return Result(eq.ClearAlarm(alid), TOLVAGEM_ERR_UNKNOWN_ID); });
}

int32_t TolvaGem_SendTerminal(TolvaGemEquipment* e, uint8_t tid, const char* text) {
    if (text == nullptr)
        return TOLVAGEM_ERR_ARGUMENT;
    return Guard(
        e, [&](Equipment& eq) { return Result(eq.SendTerminal(tid, text), TOLVAGEM_ERR_STATE); });
}

int32_t TolvaGem_SpoolCount(TolvaGemEquipment* e, size_t* count) {
    if (count == nullptr)
        return TOLVAGEM_ERR_ARGUMENT;
    return Guard(e, [&](Equipment& eq) {
        *count = eq.SpoolCount();
        return TOLVAGEM_OK;
    });
}

int32_t TolvaGem_OnNotice(TolvaGemEquipment* e, TolvaGemNoticeProc proc, void* user) {
    return Guard(e, [&](Equipment& eq) {
        if (proc == nullptr) {
            eq.OnNotice(nullptr);
            return TOLVAGEM_OK;
        }
        eq.OnNotice([proc, user](const Notice& n) {
            TolvaGemNotice c{};
            c.kind = static_cast<int32_t>(n.kind);
            c.text = n.text.c_str();
            c.commState = static_cast<int32_t>(n.commState);
            c.controlState = static_cast<int32_t>(n.controlState);
            c.stream = n.stream;
            c.function = n.function;
            c.systemBytes = n.systemBytes;
            c.wbit = n.wbit ? 1 : 0;
            c.body = n.body;
            c.bodyLength = n.bodyLength;
            c.tid = n.tid;
            proc(user, &c);
        });
        return TOLVAGEM_OK;
    });
}

int32_t TolvaGem_OnRemoteCommand(TolvaGemEquipment* e, const char* name, TolvaGemCommandProc proc,
                                 void* user) {
    if (name == nullptr)
        return TOLVAGEM_ERR_ARGUMENT;
    return Guard(e, [&](Equipment& eq) {
        if (proc == nullptr) {
            eq.OnRemoteCommand(name, nullptr);
            return TOLVAGEM_OK;
        }
        eq.OnRemoteCommand(name, [proc, user](const CommandRequest& r) {
            std::vector<Value> params;
            for (const auto& [pname, value] : r.params)
                params.push_back(Value::List({Value::Text(pname), value}));
            const std::vector<uint8_t> bytes = Value::List(std::move(params)).Encode();
            CommandResult result;
            result.hcack =
                static_cast<uint8_t>(proc(user, r.name.c_str(), bytes.data(), bytes.size()));
            return result;
        });
        return TOLVAGEM_OK;
    });
}

}  // extern "C"
