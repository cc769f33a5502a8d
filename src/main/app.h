// The program's dispatch: options, configuration, logging, then uninstall,
// serve, install or run as a service.
#ifndef CORVANE_MAIN_APP_H_
#define CORVANE_MAIN_APP_H_

namespace corvane::app {

int Main(int argc, char** argv);

}  // namespace corvane::app

#endif  // CORVANE_MAIN_APP_H_
