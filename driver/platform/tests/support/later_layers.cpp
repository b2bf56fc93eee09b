// The weak stand-ins of driver layers that are not built yet (the same ones the
// driver host uses), so that test programs of this folder link while those
// layers are missing; a layer's own definitions replace them.
#include "os/host/later_layers.cpp"
