// An equipment of the example model in a temporary folder, listening on a
// free port of 127.0.0.1, and a scripted host that connects to it.
#pragma once

#include <tolva/gem/equipment.h>
#include <tolva/platform/socket.h>

#include "gem/scripted_host.h"
#include "support/manual_clock.h"
#include "support/wait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <vector>

namespace tolva_test {

using namespace Tolva::Gem;
using namespace std::chrono_literals;

inline uint16_t FreePort() {
    auto probe = Tolva::Platform::Socket::CreateTcp();
    probe->Bind("127.0.0.1", 0);
    return probe->LocalPort();
}

inline TolvaSettings PassiveSettings(uint16_t port, int32_t deviceId = 0) {
    TolvaSettings s{};
    s.T3 = 45;
    s.T5 = 1;
    s.T6 = 5;
    s.T7 = 10;
    s.T8 = 5;
    s.HSMS_Connect_Mode = HSMS_PASSIVE_MODE;
    std::strcpy(s.szLocalIP, "127.0.0.1");
    std::strcpy(s.szRemoteIP, "127.0.0.1");
    s.nLocalPort = port;
    s.lDeviceID = deviceId;
    s.lCOMM_Mode = HSMS_MODE;
    return s;
}

class GemFixture : public ::testing::Test {
  protected:
    // The example model copied into the temporary folder, so that its
    // recipes, spool and state files live there.
    std::unique_ptr<Model> ExampleModel(const std::string& extra = {}) {
        namespace fs = std::filesystem;
        const fs::path source = TOLVA_GEM_EXAMPLE;
        std::ifstream in(source / "equipment.toml");
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::ofstream(fs::path(dir.path()) / "equipment.toml") << text << extra;
        fs::create_directories(fs::path(dir.path()) / "recipes");
        std::string error;
        auto model = Model::Load(dir.path() + "/equipment.toml", error);
        EXPECT_NE(model, nullptr) << error;
        return model;
    }

    void StartEquipment(Model model, int32_t deviceId = 0) {
        equipment = std::make_unique<Equipment>(std::move(model));
        equipment->OnNotice([this](const Notice& n) {
            std::lock_guard lock(noticeMutex);
            notices.push_back(
                n.kind == Notice::Kind::Received || n.kind == Notice::Kind::Sent
                    ? std::string(n.kind == Notice::Kind::Sent ? "sent S" : "recv S") +
                          std::to_string(n.stream) + "F" + std::to_string(n.function)
                    : n.text);
        });
        port = FreePort();
        std::string error;
        ASSERT_TRUE(equipment->Start(PassiveSettings(port, deviceId), error)) << error;
    }

    // Connects the host and waits until the equipment communicates.
    void Connect(int32_t deviceId = 0) {
        ASSERT_TRUE(host.ConnectHsms(port, deviceId));
        ASSERT_TRUE(host.WaitConnected());
        ASSERT_TRUE(WaitUntil([&] { return equipment->commState() == CommState::Communicating; }));
        ASSERT_TRUE(host.WaitPrimary(1, 13).has_value());
    }

    void StartExample() {
        StartEquipment(std::move(*ExampleModel()));
        Connect();
    }

    bool SawNotice(const std::string& text) {
        std::lock_guard lock(noticeMutex);
        return std::find(notices.begin(), notices.end(), text) != notices.end();
    }

    // Declared before the equipment: its last notices come as it goes.
    TempDir dir;
    std::mutex noticeMutex;
    std::vector<std::string> notices;
    ScriptedHost host;
    std::unique_ptr<Equipment> equipment;
    uint16_t port = 0;
};

// The one code of a reply such as <B 3>.
inline int Code(const std::optional<GemMessage>& m) {
    if (!m || m->body.IsList() || m->body.Count() != 1)
        return -1;
    return static_cast<int>(m->body.Wire()[0]);
}

inline Value U4s(std::initializer_list<uint32_t> ids) {
    std::vector<Value> members;
    for (uint32_t id : ids)
        members.push_back(Value::U4(id));
    return Value::List(std::move(members));
}

}  // namespace tolva_test
