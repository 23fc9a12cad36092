// Serves the device's configuration text on a Unix stream socket in the usual
// protocol ("get=1" or "set=1" followed by keys, an empty line, answered with
// the text and "errno=N"), so the stock `wg` tool can read and set the device.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "base/error.hpp"
#include "wg/device.hpp"

namespace ovrin::wg {

class UapiSocket {
  public:
    // Listens at path (an existing socket file is replaced), mode 0600.
    static base::Result<std::unique_ptr<UapiSocket>> listen(Device& dev, const std::string& path);
    ~UapiSocket();

    // One request: the answer to a whole request text.
    static std::string answer(Device& dev, std::string_view request);

  private:
    UapiSocket(Device& dev, int fd, std::string path);
    void loop();
    Device& dev_;
    int fd_;
    std::string path_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace ovrin::wg
