// kestrun: the desktop application.
#include "shell/bridge/assets.hpp"
#include "src/desktop/startup.hpp"

int main(int argc, char** argv) {
  kestrun::desktop::run(argc, argv, kestrun::shell::embedded_assets());
}
