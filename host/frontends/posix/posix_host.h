// A host on POSIX, whatever its device: the single-host lock, the shared
// block, the per-user socket of the library's POSIX backend, and the loop that
// answers clients, services the device and stops on SIGINT or SIGTERM.
#pragma once

#include <functional>
#include <memory>

#include "camera_device.h"
#include "host_settings.h"
#include "log.h"

namespace oculatra::host {

using DeviceFactory = std::function<std::unique_ptr<CameraDevice>(Log& log)>;

// Runs until stopped; returns the exit status. `program` names the host in
// its messages and log lines; `makeDevice` is called once the host holds the
// single-host lock, so that a refused host never touches the camera.
int runPosixHost(const char* program, const HostSettings& settings,
                 const DeviceFactory& makeDevice);

}  // namespace oculatra::host
