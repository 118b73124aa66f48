// A program that only carries a run path ($ORIGIN/../lib, as its target
// sets it): what pollmeter-sdl-check reads from a probe to find the SDL that
// the probe's loader would load. It is never run.
int main() { return 0; }
