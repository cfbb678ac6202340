// orvel-vrk-agent: the device's cloud agent, with a device's start-up waits.
#include "orvel-vrk-agent/cmd/app_startup.h"

int main(int argc, char** argv) {
  orvel::agent::cmd::RunProgram(argc, argv, [] { return orvel::agent::cmd::DeviceStartOptions(); });
}
