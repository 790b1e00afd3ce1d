#include "core/schema.hpp"

namespace db::schema {

const std::string_view kCoreTables = R"sql(
CREATE TABLE IF NOT EXISTS printers (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    address TEXT NOT NULL,
    kind TEXT NOT NULL DEFAULT 'klipper',
    api_key_keystore_ref TEXT,
    camera_url TEXT,
    added_at INTEGER NOT NULL,
    UNIQUE(address)
);

CREATE TABLE IF NOT EXISTS jobs (
    id TEXT PRIMARY KEY,
    printer_id TEXT NOT NULL,
    project_hash TEXT,
    gcode_hash TEXT,
    state TEXT NOT NULL,
    started_at INTEGER,
    finished_at INTEGER,
    error TEXT,
    opt_in_uploaded INTEGER NOT NULL DEFAULT 0,
    preset_ids TEXT NOT NULL DEFAULT '[]',
    FOREIGN KEY (printer_id) REFERENCES printers(id)
);
CREATE INDEX IF NOT EXISTS idx_jobs_printer ON jobs(printer_id);
CREATE INDEX IF NOT EXISTS idx_jobs_state ON jobs(state);

CREATE TABLE IF NOT EXISTS parameter_adjustments (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    job_id TEXT NOT NULL,
    printer_id TEXT NOT NULL,
    timestamp INTEGER NOT NULL,
    actor TEXT NOT NULL CHECK(actor IN ('user', 'supervisor', 'system')),
    actor_session TEXT,
    parameter_kind TEXT NOT NULL,
    old_value REAL,
    new_value REAL NOT NULL,
    reason TEXT,
    confirmed_by TEXT,
    FOREIGN KEY (job_id) REFERENCES jobs(id)
);
CREATE INDEX IF NOT EXISTS idx_param_adj_job ON parameter_adjustments(job_id);

-- История разговоров о деталях: payload — JSON разговора, агенту непрозрачен.
-- Читает и пишет модуль chat_history.
CREATE TABLE IF NOT EXISTS generation_chats (
    id TEXT PRIMARY KEY,
    title TEXT NOT NULL,
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL,
    payload TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_generation_chats_updated ON generation_chats(updated_at DESC);
)sql";

const std::string_view kPrintExperience = R"sql(
CREATE TABLE IF NOT EXISTS print_experience (
    job_id TEXT PRIMARY KEY REFERENCES jobs(id),
    snapshot TEXT,
    quality TEXT CHECK(quality IN ('good', 'defects', 'failed', 'unrelated_cancel')),
    note TEXT NOT NULL DEFAULT '',
    reviewed_at INTEGER
);
)sql";

const std::string_view kProfileTables = R"sql(
-- Hash-chained log of every profile change.
CREATE TABLE IF NOT EXISTS profile_events (
    id TEXT PRIMARY KEY,
    ts TEXT NOT NULL,
    actor TEXT NOT NULL CHECK(actor IN ('user','ai','vendor_update','system')),
    preset_id TEXT,
    key TEXT,
    prev_value TEXT,
    new_value TEXT,
    op TEXT NOT NULL,
    reason TEXT,
    pii_flag INTEGER NOT NULL DEFAULT 0,
    linked_job_id TEXT,
    linked_suggestion_id TEXT,
    printer_instance_id TEXT,
    prev_hmac BLOB NOT NULL,
    row_hmac BLOB NOT NULL,
    client TEXT
);
CREATE INDEX IF NOT EXISTS idx_pe_preset ON profile_events(preset_id);
CREATE INDEX IF NOT EXISTS idx_pe_ts ON profile_events(ts);
CREATE INDEX IF NOT EXISTS idx_pe_key ON profile_events(key);

CREATE TABLE IF NOT EXISTS suggestions (
    id TEXT PRIMARY KEY,
    batch_id TEXT,
    target_preset_id TEXT NOT NULL,
    target_key TEXT NOT NULL,
    current_value TEXT,
    suggested_value TEXT NOT NULL,
    confidence REAL NOT NULL,
    reason TEXT NOT NULL,
    evidence TEXT NOT NULL,
    status TEXT NOT NULL CHECK(status IN ('pending','accepted','rejected','expired','superseded')),
    created_at TEXT NOT NULL,
    expires_at TEXT NOT NULL,
    created_by TEXT NOT NULL,
    decision_at TEXT,
    superseded_by TEXT,
    source_signature BLOB
);
CREATE INDEX IF NOT EXISTS idx_sg_target ON suggestions(target_preset_id, target_key);
CREATE INDEX IF NOT EXISTS idx_sg_status ON suggestions(status);

CREATE TABLE IF NOT EXISTS bundles (
    id TEXT PRIMARY KEY,
    vendor_id TEXT NOT NULL,
    installed_version TEXT NOT NULL,
    installed_at TEXT NOT NULL,
    bundle_published_at TEXT NOT NULL,
    apply_state TEXT NOT NULL CHECK(apply_state IN ('staged','extracting','snapshotting','committing','reconciling','committed','rolled_back','failed')),
    apply_step_at TEXT NOT NULL,
    signature_ok INTEGER NOT NULL,
    content_hash BLOB NOT NULL,
    source_url TEXT NOT NULL,
    snapshot_path TEXT
);
CREATE INDEX IF NOT EXISTS idx_bd_vendor ON bundles(vendor_id);

CREATE TABLE IF NOT EXISTS bundle_vendor_state (
    vendor_id TEXT PRIMARY KEY,
    max_seen_for_vendor TEXT NOT NULL,
    last_bundle_published_at TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS validation_state (
    preset_id TEXT PRIMARY KEY,
    last_validated_at TEXT,
    prints_total INTEGER NOT NULL DEFAULT 0,
    prints_succeeded INTEGER NOT NULL DEFAULT 0,
    prints_failed INTEGER NOT NULL DEFAULT 0,
    failure_modes_seen TEXT NOT NULL DEFAULT '{}',
    last_print_job_id TEXT,
    ai_health_score REAL
);

CREATE TABLE IF NOT EXISTS active_triple (
    id INTEGER PRIMARY KEY CHECK (id = 1),
    machine_preset_id TEXT,
    process_preset_id TEXT,
    filament_preset_id TEXT,
    activated_at TEXT NOT NULL
);

-- Single row; held_by and acquired_at are NULL while no bundle apply holds the lock.
CREATE TABLE IF NOT EXISTS apply_lock (
    id INTEGER PRIMARY KEY CHECK (id = 1),
    held_by TEXT,
    acquired_at TEXT
);
INSERT OR IGNORE INTO apply_lock (id, held_by, acquired_at) VALUES (1, NULL, NULL);

CREATE TABLE IF NOT EXISTS active_set (
    id INTEGER PRIMARY KEY CHECK (id = 1),
    machine_preset_id TEXT,
    process_preset_id TEXT,
    extruder_count INTEGER NOT NULL DEFAULT 1,
    -- Spools apart from heads: an automatic filament changer feeds several spools to one head.
    spool_count INTEGER NOT NULL DEFAULT 1,
    -- Single-head mode: NULL means every head prints; a number is the only printing head.
    print_head INTEGER,
    activated_at TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS active_set_slots (
    slot_idx INTEGER NOT NULL,
    extruder_preset_id TEXT,
    filament_preset_id TEXT,
    binding_origin TEXT NOT NULL DEFAULT 'vendor_default',
    PRIMARY KEY (slot_idx)
);

CREATE TABLE IF NOT EXISTS active_set_stashed_slots (
    stash_idx INTEGER PRIMARY KEY AUTOINCREMENT,
    slot_idx INTEGER NOT NULL,
    extruder_preset_id TEXT,
    filament_preset_id TEXT,
    binding_origin TEXT NOT NULL,
    stashed_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_stashed_slot ON active_set_stashed_slots(slot_idx, stash_idx);

CREATE TABLE IF NOT EXISTS active_set_spools (
    spool_idx INTEGER NOT NULL,
    filament_preset_id TEXT,
    head_idx INTEGER NOT NULL DEFAULT 0,
    machine_slot TEXT,
    binding_origin TEXT NOT NULL DEFAULT 'vendor_default',
    PRIMARY KEY (spool_idx)
);

CREATE TABLE IF NOT EXISTS physical_calibration (
    printer_id TEXT NOT NULL,
    key TEXT NOT NULL,
    slot_idx INTEGER NOT NULL,
    value TEXT NOT NULL,
    measured_at TEXT NOT NULL,
    measured_by TEXT NOT NULL,
    wizard_run_id TEXT,
    PRIMARY KEY (printer_id, key, slot_idx)
);
CREATE INDEX IF NOT EXISTS idx_pc_printer ON physical_calibration(printer_id);

CREATE TABLE IF NOT EXISTS rx517_machine_passport (
    machine_id TEXT PRIMARY KEY,
    schema_version INTEGER NOT NULL,
    payload_json TEXT NOT NULL,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    updated_by TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS rx517_machine_calibration (
    id TEXT PRIMARY KEY,
    machine_id TEXT NOT NULL,
    hardware_id TEXT NOT NULL,
    nozzle_mm REAL NOT NULL,
    schema_version INTEGER NOT NULL,
    payload_json TEXT NOT NULL,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    updated_by TEXT NOT NULL,
    active INTEGER NOT NULL DEFAULT 0
);
-- At most one active calibration per machine, hardware and nozzle size.
CREATE UNIQUE INDEX IF NOT EXISTS idx_rx517_machine_calibration_active
    ON rx517_machine_calibration(machine_id, hardware_id, nozzle_mm) WHERE active = 1;

CREATE TABLE IF NOT EXISTS rx517_material_calibration (
    id TEXT PRIMARY KEY,
    machine_id TEXT NOT NULL,
    material_id TEXT NOT NULL,
    hardware_id TEXT NOT NULL,
    nozzle_mm REAL NOT NULL,
    schema_version INTEGER NOT NULL,
    material_physics_version TEXT NOT NULL,
    payload_json TEXT NOT NULL,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    updated_by TEXT NOT NULL,
    active INTEGER NOT NULL DEFAULT 0
);
CREATE UNIQUE INDEX IF NOT EXISTS idx_rx517_material_calibration_active
    ON rx517_material_calibration(machine_id, material_id, hardware_id, nozzle_mm) WHERE active = 1;

CREATE TABLE IF NOT EXISTS schema_meta (
    id INTEGER PRIMARY KEY CHECK (id = 1),
    version INTEGER NOT NULL,
    migrated_at TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS filament_catalog (
    key TEXT PRIMARY KEY,
    source TEXT NOT NULL CHECK(source IN ('system','user')),
    vendor TEXT NOT NULL,
    name TEXT NOT NULL,
    material TEXT NOT NULL,
    color TEXT,
    color_hex TEXT,
    description TEXT,
    image_url TEXT,
    extra_json TEXT NOT NULL DEFAULT '{}',
    revision INTEGER NOT NULL DEFAULT 1,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    deleted_at TEXT
);
CREATE INDEX IF NOT EXISTS idx_filament_catalog_material ON filament_catalog(material);
CREATE INDEX IF NOT EXISTS idx_filament_catalog_source ON filament_catalog(source);
)sql";

}  // namespace db::schema
