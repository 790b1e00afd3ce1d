#!/bin/sh
# Regenerates the STL fixtures: an icosphere (80 facets, radius 10, centred at 5,-3,2) written as
# ASCII by the generator below, and the same mesh converted to binary by admesh.
set -e
cd "$(dirname "$0")"
python3 - <<'PY' > sphere_ascii.stl
import math
t = (1 + 5 ** 0.5) / 2
v = [(-1, t, 0), (1, t, 0), (-1, -t, 0), (1, -t, 0), (0, -1, t), (0, 1, t), (0, -1, -t), (0, 1, -t),
     (t, 0, -1), (t, 0, 1), (-t, 0, -1), (-t, 0, 1)]
f = [(0, 11, 5), (0, 5, 1), (0, 1, 7), (0, 7, 10), (0, 10, 11), (1, 5, 9), (5, 11, 4), (11, 10, 2),
     (10, 7, 6), (7, 1, 8), (3, 9, 4), (3, 4, 2), (3, 2, 6), (3, 6, 8), (3, 8, 9), (4, 9, 5),
     (2, 4, 11), (6, 2, 10), (8, 6, 7), (9, 8, 1)]
def norm(p):
    l = math.sqrt(sum(c * c for c in p))
    return tuple(c / l for c in p)
v = [norm(p) for p in v]
faces = []
for a, b, c in f:
    ab = norm(tuple((v[a][i] + v[b][i]) / 2 for i in range(3)))
    bc = norm(tuple((v[b][i] + v[c][i]) / 2 for i in range(3)))
    ca = norm(tuple((v[c][i] + v[a][i]) / 2 for i in range(3)))
    A, B, C = v[a], v[b], v[c]
    faces += [(A, ab, ca), (B, bc, ab), (C, ca, bc), (ab, bc, ca)]
off = (5, -3, 2)
print("solid sphere")
for tri in faces:
    print("  facet normal 0 0 0")
    print("    outer loop")
    for p in tri:
        print("      vertex %.6f %.6f %.6f" % tuple(10 * p[i] + off[i] for i in range(3)))
    print("    endloop")
    print("  endfacet")
print("endsolid sphere")
PY
admesh -c --write-binary-stl=sphere_binary.stl sphere_ascii.stl > /dev/null
