// tolzelkd, the telemetry agent daemon.
#include "zelkctld/daemon.h"

int main(int argc, char** argv) { return zelk::zelkctld::Main(argc, argv); }
