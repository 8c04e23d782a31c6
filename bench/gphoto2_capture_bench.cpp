// The camera's own capture-and-download time: libgphoto2 called directly, in a
// loop, on the camera that --model and --port name. What Oculatra adds to a
// shot is measured against this.
// Usage: gphoto2_capture_bench MODEL PORT [shots]
#include <gphoto2/gphoto2.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

// Opens one camera by model name and port path through libgphoto2, then takes pictures in a loop
// and prints the mean time per shot. The driver and port lists are loaded first, since the lookups
// that configure the camera search them. A failure in the setup or in any shot ends the program
// with status 1 and no mean, so a partial series is never reported.
int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "Usage: gphoto2_capture_bench MODEL PORT [shots]\n");
    return 2;
  }
  const int shots = argc > 3 ? std::atoi(argv[3]) : 20;
  GPContext* context = gp_context_new();
  Camera* camera = nullptr;
  gp_camera_new(&camera);
  CameraAbilitiesList* abilities = nullptr;
  GPPortInfoList* ports = nullptr;
  gp_abilities_list_new(&abilities);
  gp_abilities_list_load(abilities, context);
  gp_port_info_list_new(&ports);
  gp_port_info_list_load(ports);
  CameraAbilities a;
  GPPortInfo info;
  // The chain stops at the first failure, so gp_camera_init() is reached only once the abilities
  // and the port are both set.
  if (gp_abilities_list_get_abilities(abilities, gp_abilities_list_lookup_model(abilities, argv[1]),
                                      &a) < GP_OK ||
      gp_port_info_list_get_info(ports, gp_port_info_list_lookup_path(ports, argv[2]), &info) <
          GP_OK ||
      gp_camera_set_abilities(camera, a) < GP_OK || gp_camera_set_port_info(camera, info) < GP_OK ||
      gp_camera_init(camera, context) < GP_OK) {
    std::fprintf(stderr, "no camera %s on %s\n", argv[1], argv[2]);
    return 1;
  }
  double total = 0;
  for (int i = 0; i < shots; ++i) {
    const auto start = std::chrono::steady_clock::now();
    CameraFilePath path;
    CameraFile* file = nullptr;
    gp_file_new(&file);
    const char* data = nullptr;
    unsigned long size = 0;
    // The file is fetched into memory and not written to disk; data points into the CameraFile's
    // own buffer, so it must not be used after gp_file_free().
    if (gp_camera_capture(camera, GP_CAPTURE_IMAGE, &path, context) < GP_OK ||
        gp_camera_file_get(camera, path.folder, path.name, GP_FILE_TYPE_NORMAL, file, context) <
            GP_OK ||
        gp_file_get_data_and_size(file, &data, &size) < GP_OK) {
      std::fprintf(stderr, "shot %d failed\n", i + 1);
      return 1;
    }
    gp_camera_file_delete(camera, path.folder, path.name, context);
    gp_file_free(file);
    // The span began before the capture and ends here, so deleting the picture from the camera
    // counts towards the shot's time as well.
    total +=
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  }
  std::printf("capture and download: %d shots, mean %.1f ms\n", shots, total / shots);
  gp_camera_exit(camera, context);
  gp_camera_free(camera);
  return 0;
}
