// tarvix-setup-exit: the shell's application built on the real GTK backend,
// whose first facility ends the process during its set-up, as a second launch
// does when it hands over to the running copy. Nothing after it runs: no
// other facility, no window, and so no web engine.
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "base/sys.hpp"
#include "config/config.hpp"
#include "shell/shell.hpp"

namespace {

using namespace tarvix;

class HandsOver final : public shell::Facility {
 public:
  Result<void> setup(shell::App&) override { base::sys::exit_process(0); }
};

class MustNotRun final : public shell::Facility {
 public:
  Result<void> setup(shell::App&) override {
    std::fprintf(stderr, "a facility after the hand-over ran\n");
    return {};
  }
};

}  // namespace

int main(int argc, char** argv) {
  auto record = config::Record::build();
  if (!record) return 101;
  shell::Builder builder;
  builder.facility(std::make_shared<HandsOver>())
      .facility(std::make_shared<MustNotRun>())
      .setup([&](shell::App& app) -> Result<void> {
        std::fprintf(stderr, "the set-up step ran\n");
        shell::WindowOptions options;
        options.label = "main";
        options.start_url = record->front_end_address();
        TRY(app.create_window(std::move(options)));
        return {};
      });
  shell::AppInfo info;
  info.arguments = std::vector<std::string>(argv, argv + argc);
  info.product_name = record->product_name();
  info.identifier = record->identifier();
  auto application = builder.build(std::move(info));
  if (!application) {
    std::fprintf(stderr, "%s\n", application.error().message().c_str());
    return 101;
  }
  return application->run(nullptr);
}
