/*
 * Stands in where XTest is not built in: opening always fails.
 */
#include "sweep/motions.h"

std::unique_ptr<PointerMotions> openPointerMotions(std::string& error) {
  error = "--motions needs X11's XTest, and this pollmeter-sweep was built without it";
  return nullptr;
}
