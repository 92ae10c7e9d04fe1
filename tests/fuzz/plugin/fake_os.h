// A minimal world for the fuzz targets: a fixed clock, a private log folder, no network.
#pragma once

namespace fuzz {
// Installs the fake Os once; later calls do nothing.
void install_fake_os();
}  // namespace fuzz
