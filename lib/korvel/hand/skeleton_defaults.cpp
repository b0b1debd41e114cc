/*
 * Holds two complete skeleton documents as raw string literals, in the form that
 * `read_json_skeleton` accepts. The views point at static storage, so they stay valid for the
 * whole run and need no owner. Lengths are in millimetres and angles in radians. `emfBase` is the
 * inverse of the transmitter pose kept in `HandModel`, so its (0, -30, -45) becomes (0, 30, 45)
 * there. The include is needed for more than types: a namespace-scope const has internal linkage
 * unless an extern declaration comes first. Tests compare against these numbers, so an edit here
 * can change their expected values.
 */
#include "korvel/hand/skeleton_json.hpp"

namespace ovix::korvel {

// Both texts end with a line feed.

const std::string_view DEFAULT_SKELETON_JSON = R"json({
  "overrides": {
    "emfBase": {
      "pos": [
        0.000,
        -30.000,
        -45.000
      ],
      "rpy": [
        0.000,
        0.000,
        0.000
      ]
    },
    "fingers": {
      "thumb": {
        "metacarpal": {
          "pos": [
            34.434,
            0.000,
            -28.893
          ],
          "rpy": [
            0.000,
            -0.061,
            0.000
          ]
        },
        "bones": {
          "proximal": 40.000,
          "middle": 34.000,
          "distal": 30.000
        },
        "coilOffset": [
          -2.000,
          -3.000,
          15.000
        ],
        "coilRPY": [
          0.000,
          0.000,
          -0.400
        ]
      },
      "index": {
        "metacarpal": {
          "pos": [
            29.434,
            0.000,
            -91.917
          ],
          "rpy": [
            0.000,
            0.000,
            0.000
          ]
        },
        "bones": {
          "proximal": 44.100,
          "middle": 22.800,
          "distal": 26.000
        },
        "coilOffset": [
          0.000,
          -5.000,
          15.000
        ],
        "coilRPY": [
          0.000,
          0.000,
          0.000
        ]
      },
      "middle": {
        "metacarpal": {
          "pos": [
            0.000,
            0.000,
            -89.544
          ],
          "rpy": [
            0.000,
            0.000,
            0.000
          ]
        },
        "bones": {
          "proximal": 45.500,
          "middle": 26.000,
          "distal": 27.500
        },
        "coilOffset": [
          0.000,
          -5.000,
          15.000
        ],
        "coilRPY": [
          0.000,
          0.000,
          0.000
        ]
      },
      "ring": {
        "metacarpal": {
          "pos": [
            -13.712,
            0.000,
            -84.429
          ],
          "rpy": [
            0.000,
            0.000,
            0.000
          ]
        },
        "bones": {
          "proximal": 45.700,
          "middle": 26.000,
          "distal": 26.800
        },
        "coilOffset": [
          0.000,
          -5.000,
          15.000
        ],
        "coilRPY": [
          0.000,
          0.000,
          0.000
        ]
      },
      "pinky": {
        "metacarpal": {
          "pos": [
            -34.001,
            0.000,
            -74.281
          ],
          "rpy": [
            0.000,
            0.000,
            0.000
          ]
        },
        "bones": {
          "proximal": 33.000,
          "middle": 18.000,
          "distal": 26.000
        },
        "coilOffset": [
          0.000,
          -5.000,
          15.000
        ],
        "coilRPY": [
          0.000,
          0.000,
          0.000
        ]
      }
    }
  },
  "meta": {
    "hand": "right",
    "data_dir": "data"
  },
  "metadata": {
    "provenance": {
      "hand": "right",
      "data_dir": "data"
    }
  }
}
)json";

const std::string_view PROFILE1_SKELETON_JSON = R"json({
  "overrides": {
    "emfBase": {
      "pos": [
        0.000,
        -30.000,
        -45.000
      ],
      "rpy": [
        0.000,
        0.000,
        0.000
      ]
    },
    "fingers": {
      "thumb": {
        "metacarpal": {
          "pos": [
            16.660,
            8.130,
            -17.017
          ],
          "rpy": [
            0.000,
            -0.061,
            0.000
          ]
        },
        "bones": {
          "proximal": 40.000,
          "middle": 34.000,
          "distal": 30.000
        },
        "coilOffset": [
          -2.000,
          -3.000,
          15.000
        ],
        "coilRPY": [
          0.000,
          0.000,
          -0.400
        ]
      },
      "index": {
        "metacarpal": {
          "pos": [
            20.353,
            -3.360,
            -70.679
          ],
          "rpy": [
            0.000,
            0.000,
            0.000
          ]
        },
        "bones": {
          "proximal": 44.100,
          "middle": 22.800,
          "distal": 26.000
        },
        "coilOffset": [
          0.000,
          -5.000,
          15.000
        ],
        "coilRPY": [
          0.000,
          0.000,
          0.000
        ]
      },
      "middle": {
        "metacarpal": {
          "pos": [
            -1.473,
            -8.340,
            -73.903
          ],
          "rpy": [
            0.000,
            0.000,
            0.000
          ]
        },
        "bones": {
          "proximal": 45.500,
          "middle": 26.000,
          "distal": 27.500
        },
        "coilOffset": [
          0.000,
          -5.000,
          15.000
        ],
        "coilRPY": [
          0.000,
          0.000,
          0.000
        ]
      },
      "ring": {
        "metacarpal": {
          "pos": [
            -21.879,
            -5.626,
            -64.714
          ],
          "rpy": [
            0.000,
            0.000,
            0.000
          ]
        },
        "bones": {
          "proximal": 45.700,
          "middle": 26.000,
          "distal": 26.800
        },
        "coilOffset": [
          0.000,
          -5.000,
          15.000
        ],
        "coilRPY": [
          0.000,
          0.000,
          0.000
        ]
      },
      "pinky": {
        "metacarpal": {
          "pos": [
            -39.145,
            -0.761,
            -54.041
          ],
          "rpy": [
            0.000,
            0.000,
            0.000
          ]
        },
        "bones": {
          "proximal": 33.000,
          "middle": 18.000,
          "distal": 26.000
        },
        "coilOffset": [
          0.000,
          -5.000,
          15.000
        ],
        "coilRPY": [
          0.000,
          0.000,
          0.000
        ]
      }
    }
  },
  "meta": {
    "hand": "right",
    "data_dir": "data"
  },
  "metadata": {
    "provenance": {
      "hand": "right",
      "data_dir": "data"
    }
  }
}
)json";

}  // namespace ovix::korvel
