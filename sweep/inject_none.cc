/*
 * Builds without XTest get no injector, only an error and null.
 */
#include "sweep/inject.h"

std::unique_ptr<InputInjector> openInputInjector(std::string& error, const std::string& /*display*/) {
  error = "--inject and --motions need X11's XTest, and this pollmeter-sweep was built without it";
  return nullptr;
}
