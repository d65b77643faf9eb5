// kestrun: the desktop application.
#include "shell/core/assets.hpp"
#include "src/desktop/startup.hpp"

int main(int argc, char** argv) {
  kestrun_lib::run(argc, argv, kestrun_shell::embedded_assets());
}
