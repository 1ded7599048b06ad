// A pseudo-terminal pair standing in for a serial line: the code under test
// opens the slave device by path (map a COM port to slave_path()), the test
// plays the other end of the line on the master.
#pragma once

#include <termios.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tolva_test {

class PtyPair {
  public:
    // Opens a master, grants and unlocks its slave, and keeps one descriptor of
    // the slave open (raw, never read): without it the master sees a hang-up
    // whenever no one else has the slave open, and a relay would spin on it.
    PtyPair();
    ~PtyPair();
    PtyPair(const PtyPair&) = delete;
    PtyPair& operator=(const PtyPair&) = delete;

    bool ok() const { return master_ >= 0 && held_slave_ >= 0; }
    int master() const { return master_; }
    const std::string& slave_path() const { return slave_path_; }

    // Writes every byte to the master (the slave side reads them), waiting for
    // room at most the deadline. True when all were written.
    bool Write(const std::vector<uint8_t>& bytes,
               std::chrono::milliseconds deadline = std::chrono::seconds(5));
    bool Write(std::string_view bytes,
               std::chrono::milliseconds deadline = std::chrono::seconds(5));

    // Reads from the master until count bytes came or the deadline passed;
    // returns what came.
    std::vector<uint8_t> Read(size_t count,
                              std::chrono::milliseconds deadline = std::chrono::seconds(5));
    // What the slave side has written and the master not yet read; no waiting.
    std::vector<uint8_t> ReadAvailable();
    // True when nothing arrives on the master for the whole period.
    bool QuietFor(std::chrono::milliseconds period);

    // The slave's line settings, read through the master.
    termios SlaveSettings() const;

    // Closes the held slave descriptor (the master then sees a hang-up once
    // the slave's last opener closes).
    void ReleaseSlave();
    // Closes the master: the slave side's line hangs up.
    void CloseMaster();

  private:
    int master_ = -1;
    int held_slave_ = -1;
    std::string slave_path_;
};

}  // namespace tolva_test
