// libfprint's virtual sensor with storage as the front-desk page drives it: the commands of the
// program's next reader operation, handed over once that operation has opened the sensor.
#pragma once

#include <functional>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace bv::e2e {

// The sensor's socket (the variable FP_VIRTUAL_DEVICE_STORAGE names it, for the program too)
// listens only while an operation of the program has the device open, and a command sent while
// the device closes is lost, so each feed first waits for the last operation's device to close,
// then (in the background, while the page starts its operation) for the next one to open.
class Sensor {
  public:
    // `failure` is told, in a sentence, whatever went wrong with a feed.
    explicit Sensor(std::function<void(std::string)> failure);

    // Answers once the sensor is closed; false when it stays open.
    bool feed(std::vector<std::string> commands);

  private:
    bool tell(const std::string& command) const;
    bool wait_for(bool listening, std::stop_token stop) const;

    std::function<void(std::string)> failure_;
    std::string path_;
    std::mutex mutex_;
    // Last, so the feeders stop and are joined before anything they use goes.
    std::vector<std::jthread> feeders_;
};

}  // namespace bv::e2e
