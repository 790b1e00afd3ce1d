#!/bin/sh
# Regenerates the assistant's test fixtures:
#  tilted_box.stl      a 20 x 10 x 5 mm box, each face split in 8 triangles, turned 35 degrees
#                      about x so that its bottom overhangs (binary STL, 48 triangles);
#  author_project.3mf  one 10 mm cube named "Bracket" with the author's project settings and
#                      one per-object override map, as another slicer saves them.
set -e
cd "$(dirname "$0")"
python3 - <<'PY'
import math, struct, zipfile

def box_triangles(sx, sy, sz):
    tris = []
    def quad(a, b, c, d):
        # split each face into a 2 x 2 grid, two triangles per cell
        def lerp(p, q, t):
            return tuple(p[i] + (q[i] - p[i]) * t for i in range(3))
        for i in range(2):
            for j in range(2):
                u0, u1, v0, v1 = i / 2, (i + 1) / 2, j / 2, (j + 1) / 2
                def at(u, v):
                    return lerp(lerp(a, b, u), lerp(d, c, u), v)
                p00, p10, p11, p01 = at(u0, v0), at(u1, v0), at(u1, v1), at(u0, v1)
                tris.append((p00, p10, p11))
                tris.append((p00, p11, p01))
    x, y, z = sx, sy, sz
    quad((0, 0, 0), (0, y, 0), (x, y, 0), (x, 0, 0))  # bottom, facing -z
    quad((0, 0, z), (x, 0, z), (x, y, z), (0, y, z))  # top
    quad((0, 0, 0), (x, 0, 0), (x, 0, z), (0, 0, z))  # front
    quad((0, y, 0), (0, y, z), (x, y, z), (x, y, 0))  # back
    quad((0, 0, 0), (0, 0, z), (0, y, z), (0, y, 0))  # left
    quad((x, 0, 0), (x, y, 0), (x, y, z), (x, 0, z))  # right
    return tris

a = math.radians(35)
def tilt(p):
    x, y, z = p
    return (x, y * math.cos(a) - z * math.sin(a), y * math.sin(a) + z * math.cos(a) + 10)

tris = [tuple(tilt(p) for p in t) for t in box_triangles(20, 10, 5)]
with open("tilted_box.stl", "wb") as f:
    f.write(b"tilted box".ljust(80, b" "))
    f.write(struct.pack("<I", len(tris)))
    for t in tris:
        f.write(struct.pack("<3f", 0, 0, 0))
        for p in t:
            f.write(struct.pack("<3f", *p))
        f.write(b"\0\0")

cube = box_triangles(10, 10, 10)
verts, index, faces = [], {}, []
for t in cube:
    ids = []
    for p in t:
        if p not in index:
            index[p] = len(verts)
            verts.append(p)
        ids.append(index[p])
    faces.append(ids)
model = ['<?xml version="1.0" encoding="UTF-8"?>',
         '<model unit="millimeter" xmlns="http://schemas.microsoft.com/3dmanufacturing/core/2015/02">',
         '<resources><object id="1" type="model"><mesh><vertices>']
model += ['<vertex x="%g" y="%g" z="%g"/>' % v for v in verts]
model += ['</vertices><triangles>']
model += ['<triangle v1="%d" v2="%d" v3="%d"/>' % tuple(f) for f in faces]
model += ['</triangles></mesh></object></resources>',
          '<build><item objectid="1"/></build></model>']
project = """{
  "initial_layer_print_height": "0.3",
  "sparse_infill_density": "15%",
  "top_shell_layers": "nil",
  "wall_loops": "1e3",
  "print_sequence": "by object",
  "layer_height": ["0.16"],
  "nozzle_temperature": ["215"],
  "printable_height": "250"
}"""
settings = """<?xml version="1.0" encoding="UTF-8"?>
<config>
  <object id="1">
    <metadata key="name" value="Bracket"/>
    <metadata key="wall_loops" value="+4"/>
    <metadata key="enable_support" value="True"/>
    <metadata key="brim_width" value="wide"/>
  </object>
  <plate>
    <metadata key="plater_id" value="1"/>
    <model_instance><metadata key="object_id" value="1"/></model_instance>
  </plate>
</config>
"""
types = """<?xml version="1.0" encoding="UTF-8"?>
<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">
<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>
<Default Extension="model" ContentType="application/vnd.ms-package.3dmanufacturing-3dmodel+xml"/>
</Types>"""
rels = """<?xml version="1.0" encoding="UTF-8"?>
<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">
<Relationship Target="/3D/3dmodel.model" Id="rel0" Type="http://schemas.microsoft.com/3dmanufacturing/2013/01/3dmodel"/>
</Relationships>"""
fixed = (2026, 1, 1, 0, 0, 0)
with zipfile.ZipFile("author_project.3mf", "w", zipfile.ZIP_DEFLATED) as z:
    for name, text in [("[Content_Types].xml", types), ("_rels/.rels", rels),
                       ("3D/3dmodel.model", "\n".join(model)),
                       ("Metadata/project_settings.config", project),
                       ("Metadata/model_settings.config", settings)]:
        z.writestr(zipfile.ZipInfo(name, fixed), text, zipfile.ZIP_DEFLATED)
PY
