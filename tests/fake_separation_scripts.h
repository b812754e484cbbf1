// Stand-ins for the separation scripts that the import tests run as real child processes.
#pragma once

#include <string>

namespace fake_scripts {

// The drum split: copies every "drums.wav" under the song's "Stems" into its four components.
inline const std::string DRUMSEP =
    "import sys, os, shutil\n"
    "for root, dirs, files in os.walk(os.path.join(sys.argv[1], 'Stems')):\n"
    "    if 'drums.wav' in files:\n"
    "        d = os.path.join(root, 'drum_components'); os.makedirs(d, exist_ok=True)\n"
    "        for n in ('snare', 'cymbals', 'toms', 'kick'):\n"
    "            shutil.copy(os.path.join(root, 'drums.wav'), os.path.join(d, n + '.wav'))\n";

}  // namespace fake_scripts
