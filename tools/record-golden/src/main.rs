// Writes the golden fixtures of the record codec: for each case, the JSON text given, and the
// record written back (compact, sorted keys) or the exact error text, read both straight from
// the text and from a parsed value. The shapes below mirror libs/record/testdata/shapes.cpp;
// each is named by its message name, since that name appears in the error texts.
//
// Run: cargo run --release -- ../../libs/record/testdata
//
// Where these libraries' texts differ from the agent's, the agent's texts hold and the fixture
// is corrected in `correct` below; every corrected line carries a "note".
use serde::{Deserialize, Deserializer, Serialize};
use serde_json::{json, Value};
use std::collections::BTreeMap;
use std::fs::File;
use std::io::Write;
use std::path::PathBuf;

fn klipper() -> String {
    "klipper".to_string()
}
fn yes() -> bool {
    true
}
fn hundred() -> u32 {
    100
}
fn some_string<'de, D: Deserializer<'de>>(d: D) -> Result<Option<String>, D::Error> {
    String::deserialize(d).map(Some)
}

#[derive(Serialize, Deserialize)]
struct PrinterAddParams {
    name: String,
    address: String,
    #[serde(default = "klipper")]
    kind: String,
    #[serde(default)]
    camera_url: Option<String>,
}

#[derive(Serialize, Deserialize)]
struct PrinterRemoveParams {
    printer_id: String,
}

mod adaptive_rule_id {
    #[derive(serde::Serialize, serde::Deserialize)]
    pub struct Params {
        pub rule_id: String,
    }
}

mod url_params {
    #[derive(serde::Serialize, serde::Deserialize)]
    pub struct Params {
        pub url: String,
    }
}

#[derive(Serialize, Deserialize)]
#[serde(deny_unknown_fields)]
struct OpenUrl {
    url: String,
}

#[derive(Serialize, Deserialize)]
#[serde(deny_unknown_fields)]
struct Review {
    job_id: String,
    quality: Option<String>,
    #[serde(default)]
    note: String,
}

#[derive(Serialize, Deserialize)]
struct PrintListParams {
    #[serde(default)]
    printer_id: Option<String>,
    #[serde(default, deserialize_with = "some_string")]
    project_hash: Option<String>,
    #[serde(default = "hundred")]
    limit: u32,
}

#[derive(Serialize, Deserialize)]
#[serde(deny_unknown_fields)]
struct VexmoorBinding {
    machine_slot: String,
    head_idx: u32,
}

#[derive(Serialize, Deserialize)]
#[serde(deny_unknown_fields)]
struct Snapshot {
    version: u8,
    settings: BTreeMap<String, Value>,
    object_count: u32,
    has_object_overrides: bool,
}

#[derive(Serialize, Deserialize)]
struct PrintSubmitParams {
    #[serde(default)]
    vexmoor_bindings: Vec<VexmoorBinding>,
    #[serde(default)]
    experience_snapshot: Option<Snapshot>,
    printer_id: String,
    #[serde(default)]
    project_hash: Option<String>,
    #[serde(default)]
    gcode_path: Option<String>,
    #[serde(default)]
    remote_name: Option<String>,
    #[serde(default)]
    gcode_contents: Option<String>,
    #[serde(default)]
    preset_ids: Vec<String>,
    #[serde(default)]
    traceability_run_id: Option<uuid::Uuid>,
    #[serde(default = "yes")]
    start: bool,
}

#[derive(Serialize, Deserialize)]
#[serde(rename_all = "snake_case")]
enum ThresholdOp {
    GreaterThan,
    LessThan,
    Equal,
}

#[derive(Serialize, Deserialize)]
#[serde(rename_all = "snake_case")]
enum AdjustableParameter {
    NozzleTemp,
    BedTemp,
    ChamberTemp,
    FlowRate,
    PrintSpeed,
    FanSpeed,
}

#[derive(Serialize, Deserialize)]
#[serde(tag = "type")]
enum AdaptiveTrigger {
    ManualEvent { event_label: String },
    Threshold { metric: String, op: ThresholdOp, value: f64 },
    Defect { kind: String, min_confidence: f32 },
}

#[derive(Serialize, Deserialize)]
#[serde(untagged)]
enum MacroArgValue {
    F(f64),
    I(i64),
    B(bool),
    S(String),
}

#[derive(Serialize, Deserialize)]
#[serde(tag = "type")]
enum AdaptiveAction {
    AdjustParameter {
        parameter: AdjustableParameter,
        delta: f64,
    },
    NotifyOperator {
        message: String,
    },
    PausePrint,
    AbortPrint,
    ExecuteMacro {
        name: String,
        #[serde(default)]
        args: BTreeMap<String, MacroArgValue>,
    },
}

#[derive(Serialize, Deserialize)]
struct AdaptiveRule {
    id: String,
    name: String,
    #[serde(default = "yes")]
    enabled: bool,
    trigger: AdaptiveTrigger,
    actions: Vec<AdaptiveAction>,
    #[serde(default)]
    priority: i32,
}

#[derive(Serialize, Deserialize)]
#[serde(tag = "kind", rename_all = "lowercase")]
enum Attachment {
    Path { path: PathBuf },
    Url { url: String },
    Image { mime: String, data: String },
}

#[derive(Serialize, Deserialize)]
enum LockLevel {
    Open,
    UserLocked,
    CalibrationOnly,
    FullyLocked,
}

#[derive(Serialize, Deserialize)]
enum PresetKind {
    Machine,
    Process,
    Filament,
    Extruder,
}

#[derive(Serialize, Deserialize)]
enum SettingScope {
    Process,
    Filament,
    Machine,
    Extruder,
}

#[derive(Serialize, Deserialize)]
#[serde(untagged)]
enum SettingValue {
    Bool(bool),
    Int(i64),
    Float(f64),
    Text(String),
    List(Vec<SettingValue>),
}

#[derive(Serialize, Deserialize)]
struct Numbers {
    #[serde(default)]
    u8: Option<u8>,
    #[serde(default)]
    u32: Option<u32>,
    #[serde(default)]
    u64: Option<u64>,
    #[serde(default)]
    i32: Option<i32>,
    #[serde(default)]
    i64: Option<i64>,
    #[serde(default)]
    f32: Option<f32>,
    #[serde(default)]
    f64: Option<f64>,
}

type Pair = [f64; 2];
type Triple = [f64; 3];
type Texts = Vec<String>;
type SettingValues = BTreeMap<String, SettingValue>;
type DateTime = chrono::DateTime<chrono::Utc>;

fn run_text<T: for<'de> Deserialize<'de> + Serialize>(input: &str) -> String {
    match serde_json::from_str::<T>(input) {
        Ok(v) => serde_json::to_value(&v).unwrap().to_string(),
        Err(e) => e.to_string(),
    }
}

fn run_value<T: for<'de> Deserialize<'de> + Serialize>(input: &str) -> String {
    match serde_json::from_str::<Value>(input) {
        Ok(v) => match serde_json::from_value::<T>(v) {
            Ok(r) => serde_json::to_value(&r).unwrap().to_string(),
            Err(e) => e.to_string(),
        },
        Err(e) => e.to_string(),
    }
}

fn run(kind: &str, mode: &str, input: &str) -> String {
    macro_rules! dispatch {
        ($($name:literal => $t:ty),* $(,)?) => {
            match kind {
                $($name => if mode == "text" { run_text::<$t>(input) } else { run_value::<$t>(input) },)*
                _ => panic!("unknown kind {}", kind),
            }
        };
    }
    dispatch! {
        "value" => Value,
        "PrinterAddParams" => PrinterAddParams,
        "PrinterRemoveParams" => PrinterRemoveParams,
        "AdaptiveRuleIdParams" => adaptive_rule_id::Params,
        "UrlParams" => url_params::Params,
        "OpenUrl" => OpenUrl,
        "Review" => Review,
        "PrintListParams" => PrintListParams,
        "VexmoorBinding" => VexmoorBinding,
        "Snapshot" => Snapshot,
        "PrintSubmitParams" => PrintSubmitParams,
        "AdaptiveTrigger" => AdaptiveTrigger,
        "AdaptiveAction" => AdaptiveAction,
        "AdaptiveRule" => AdaptiveRule,
        "Attachment" => Attachment,
        "LockLevel" => LockLevel,
        "PresetKind" => PresetKind,
        "SettingScope" => SettingScope,
        "SettingValue" => SettingValue,
        "SettingValues" => SettingValues,
        "Numbers" => Numbers,
        "Uuid" => uuid::Uuid,
        "DateTime" => DateTime,
        "Pair" => Pair,
        "Triple" => Triple,
        "Texts" => Texts,
    }
}

// The agent's texts where these library versions say otherwise.
fn correct(mode: &str, input: &str, mut out: String) -> (String, Vec<&'static str>) {
    let mut notes = Vec::new();
    // Newer date-time rules than this library version: a lower-case t between date and time,
    // four-digit years only, and a bare date ends prematurely.
    let date_override = match input {
        "\"2024-05-01t10:00:00z\"" => Some("\"2024-05-01T10:00:00Z\""),
        "\"24-05-01T10:00:00Z\"" => Some("input contains invalid characters"),
        "\"2024-05-01\"" => Some("premature end of input"),
        _ => None,
    };
    if let Some(o) = date_override {
        if out.contains("2024-05-01T10:00:00Z") || out.contains("0024") || out.contains("not enough")
            || out.contains("invalid characters")
        {
            let pos = out.find(" at line ").map(|i| out[i..].to_string()).unwrap_or_default();
            out = if o.starts_with('"') { o.to_string() } else { format!("{}{}", o, pos) };
            notes.push("date-time rules of the agent (T or t, four-digit year, premature end)");
        }
    }
    for (from, to) in [
        ("expected a UUID string", "expected a formatted UUID string"),
        ("expected a formatted date and time string or a unix timestamp",
         "expected an RFC 3339 formatted date and time string"),
    ] {
        if out.contains(from) {
            out = out.replace(from, to);
            notes.push("expectation text of the agent");
        }
    }
    let ok = out.starts_with('{') || out.starts_with('[') || out.starts_with('"')
        || out == "null" || out == "true" || out == "false"
        || out.chars().next().map_or(false, |c| c.is_ascii_digit() || c == '-');
    if ok {
        // Floats outside the plain range carry an explicit exponent sign: 1e+16.
        let b = out.as_bytes();
        let mut fixed = String::with_capacity(out.len() + 4);
        let mut in_string = false;
        let mut escaped = false;
        for (i, &c) in b.iter().enumerate() {
            fixed.push(c as char);
            if in_string {
                if escaped {
                    escaped = false;
                } else if c == b'\\' {
                    escaped = true;
                } else if c == b'"' {
                    in_string = false;
                }
                continue;
            }
            if c == b'"' {
                in_string = true;
            } else if c == b'e' && i > 0 && b[i - 1].is_ascii_digit()
                && i + 1 < b.len() && b[i + 1].is_ascii_digit()
            {
                fixed.push('+');
            }
        }
        if fixed != out {
            // Keep non-ASCII text intact: redo on chars when needed.
            if out.is_ascii() {
                out = fixed;
                notes.push("exponent written with its sign (1e+16)");
            }
        }
        return (out, notes);
    }
    // The found float always shows a point: floating point `2.0`.
    if let Some(start) = out.find("floating point `") {
        let from = start + "floating point `".len();
        if let Some(len) = out[from..].find('`') {
            let num = &out[from..from + len];
            if !num.contains('.') && !num.contains('e') && !num.contains("inf") && !num.contains("NaN") {
                out.insert_str(from + len, ".0");
                notes.push("found float written with a point");
            }
        }
    }
    let long = "invalid character: expected an optional prefix of `urn:uuid:` followed by [0-9a-zA-Z], found";
    if out.contains(long) {
        out = out.replace(long, "invalid character: found");
        notes.push("UUID invalid-character text of the agent");
    }
    if mode == "text" && !out.contains(" at line ") {
        // Every error read from text names its place; a value's own error names where it ends.
        let end = input.trim_end_matches(|c| c == ' ' || c == '\n' || c == '\t' || c == '\r');
        let line = 1 + end.matches('\n').count();
        let col = end.len() - end.rfind('\n').map_or(0, |i| i + 1);
        out = format!("{} at line {} column {}", out, line, col);
        notes.push("position added: every error read from text names its place");
    }
    (out, notes)
}

fn cases() -> Vec<(&'static str, String)> {
    let mut v: Vec<(&'static str, String)> = Vec::new();
    let mut add = |k: &'static str, inputs: &[&str]| {
        for i in inputs {
            v.push((k, i.to_string()));
        }
    };
    add("value", &[
        "null", "true", "false", "0", "-0", "1", "-1", "1.0", "2e3", "1E0", "0.00001", "1e-5",
        "1e-6", "1e-7", "1.5e-7", "1e15", "1e16", "1e21", "1e300", "1.7976931348623157e308",
        "5e-324", "0.1", "100.0", "-0.0", "18446744073709551615", "18446744073709551616",
        "-9223372036854775808", "-9223372036854775809", "123456789012345678901234567890",
        "1e400", "-1e400", "1e-400", "01", "-", "-a", "1.", "1.e5", "1e", "1e+", "1ex", ".5",
        "+1", "[1,2", "[1,2,]", "[,1]", "[1 2]", "{\"a\":1,}", "{\"a\" 1}", "{1:2}", "{\"a\":1 \"b\":2}",
        "{\"b\":1,\"a\":[true,null,\"x\"]}", "{\"a\":1,\"a\":2}", "\"abc", "\"a\\qb\"", "\"\\u00e9\"",
        "\"\\ud83d\\ude00\"", "\"\\ud83d\"", "\"\\ude00\"", "\"\\ud83dx\"", "\"\\u12\"", "\"\\u12g4\"",
        "\"a\u{1}b\"", "\"tab\there\"", "\"line\\nbreak \\\" quote é /\"", "nul", "nulx", "tru",
        "True", "NaN", "", "   ", "1 2", "[] x", "{}", "[]", "[[[]]]", "\u{feff}1",
        "\"\\u0000\\u001f\\u007f\"", "{\"a\":{\"b\":[1,{\"c\":null}]}}", "\n\n  [1,\n  x]",
        "[\"é\", \"€\", \"😀\"]",
    ]);
    let deep_ok = "[".repeat(127) + &"]".repeat(127);
    let deep_bad = "[".repeat(128) + &"]".repeat(128);
    v.push(("value", deep_ok));
    v.push(("value", deep_bad));
    let mut add = |k: &'static str, inputs: &[&str]| {
        for i in inputs {
            v.push((k, i.to_string()));
        }
    };
    add("PrinterAddParams", &[
        "[\"a\",\"b\"]", "[\"a\"]", "{\"name\":\"n\",\"address\":\"a\"}",
        "{\"name\":\"n\",\"address\":\"a\",\"kind\":null}", "null", "\"x\"", "5", "[]",
        "{\"name\":\"n\",\"address\":\"a\",\"kind\":\"k\",\"camera_url\":\"c\",\"comment\":{\"x\":[1,2]}}",
        "{\"address\":\"a\"}", "{}", "{\"name\":1}", "{\"name\":\"n\",\"name\":\"m\",\"address\":\"a\"}",
        "{\"address\":5,\"name\":\"n\",\"kind\":7}", "{\"kind\":7,\"address\":5}",
        "[\"a\",\"b\",\"c\",\"d\",\"e\"]", "[\"a\",\"b\",null]", "[\"a\",\"b\",\"k\",null]",
        "{\"name\":\"n\",\"address\":\"a\"} x", "{\"name\":\"n\",\"address\":\"a\"}  \n",
        "{\"na\\u006de\":\"n\",\"address\":\"a\"}", "{\"name \":\"n\",\"address\":\"a\"}",
        "{\"name\":\"n\",\"address\":\"a\",}", "{\"name\":\"n\"\n,\"address\":\n\"a\"\n,\"kind\":[]}",
        "{\"name\":\"n\",\"address\":\"a\",\"skip\":[1,]}", "{\"name\":\"n\",\"address\":\"a\",\"skip\":{\"x\":1,}}",
        "{\"name\":\"n\",\"address\":\"a\",\"skip\":-}", "{\"name\":\"n\",\"address\":\"a\",\"skip\":1.}",
        "{\"name\":\"n\",\"address\":\"a\",\"skip\":\"\u{1}\"}", "{\"name\":\"a\u{1}\",\"address\":\"a\"}",
        "[\"a\",\"b\",]", "[\"a\",\"b\"", "{\"name\":\"n\"", "{\"name\"",
        "{\"name\":\"n\",\"address\":\"a\",\"camera_url\":nul", "{\"name\":\"n\",\"address\":\"a\",\"camera_url\":nulx}",
        "{\"name\":\"n\",\"address\":\"a\",\"camera_url\":Null}", "{\"name\":\"n\",\"address\":\"a\",\"camera_url\":null x}",
        "{\"name\":\"n\",\"address\":\"a\",\"camera_url\":\n\t null}", "{\"name\":\"n\",\"address\":\"a\",\"camera_url\":[]}",
        "{\"name\":\"n\",\"address\":\"a\",\"camera_url\":{}}", "{\"name\":\"n\",\"address\":\"a\",\"kind\":{\"x\":1}}",
        "[\"a\",\"b\",\"k\",\"c\",[1,2]]", "[\"a\",\"b\",\"k\",\"c\" , ]", "[\"a\" \"b\"]",
        "{\"name\":\"n\",\"address\":\"\\ud800\"}", "{\"name\":\"n\",\"address\":\"a\",\"z\":\"\\ud800\"}",
    ]);
    add("PrinterRemoveParams", &["[\"a\",\"b\"]", "null", "[\"a\"]", "{\"printer_id\":\"p\"}", "{\"printerId\":\"p\"}"]);
    add("AdaptiveRuleIdParams", &["[]", "{\"rule_id\":1}", "[\"r\"]"]);
    add("UrlParams", &["{\"URL\":\"x\"}", "{\"url\":\"x\",\"extra\":1}", "{\"url \":\"x\"}", "{\"\\u0075rl\":\"x\"}"]);
    add("OpenUrl", &[
        "{\"url\":\"x\",\"extra\":1}", "{\"URL\":\"x\"}", "{\"url\":\"x\",\"target\":1}",
        "{\"zzz\":1,\"url\":5}", "{\"url\":5,\"zzz\":1}", "{\"url\":\"x\",\"a\":null}", "{\"url\":\"x\",\"url\":\"y\"}",
        "{\"url\":\"x\", \"zz\" : 1}",
    ]);
    add("Review", &[
        "[\"j\"]", "[\"j\",null]", "[\"j\",\"q\",\"n\",\"x\"]", "{\"job_id\":\"j\"}",
        "{\"job_id\":\"j\",\"quality\":\"q\",\"note\":\"n\",\"rating\":1}", "{\"aaa\":1,\"job_id\":5}",
        "{\"job_id\":5,\"aaa\":1}", "{\"b\":1,\"a\":2}", "{\"job_id\":\"j\",\"note\":null}", "[\"j\",null,null]",
    ]);
    add("PrintListParams", &[
        "{}", "[]", "{\"limit\":2.5}", "{\"limit\":-1}", "{\"limit\":4294967296}", "{\"limit\":5.0}",
        "{\"limit\":1e3}", "{\"limit\":\"5\"}", "{\"project_hash\":null}", "{\"printer_id\":null}",
        "[null,\"h\",7]", "[null,null]", "{\"limit\":4294967295}",
    ]);
    add("VexmoorBinding", &["[\"a\",1,2]", "{\"machine_slot\":\"a\",\"head_idx\":1,\"x\":1}", "{\"machine_slot\":\"a\"}", "[\"a\",1]"]);
    add("Snapshot", &[
        "{\"version\":300,\"settings\":{},\"object_count\":1,\"has_object_overrides\":false}",
        "{\"version\":1,\"settings\":{\"a\":[1,2.5,null]},\"object_count\":1,\"has_object_overrides\":false}",
        "[1,{},2]", "{\"version\":1,\"settings\":[],\"object_count\":1,\"has_object_overrides\":true}",
    ]);
    add("PrintSubmitParams", &[
        "{\"printer_id\":\"p\"}", "{\"printer_id\":\"p\",\"start\":null}",
        "{\"printer_id\":\"p\",\"traceability_run_id\":\"xyz\"}",
        "{\"printer_id\":\"p\",\"traceability_run_id\":\"67E55044-10B1-426F-9247-BB680E5FE0C8\"}",
        "{\"printer_id\":\"p\",\"traceability_run_id\":\"{67e55044-10b1-426f-9247-bb680e5fe0c8}\"}",
        "{\"printer_id\":\"p\",\"traceability_run_id\":\"urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8\"}",
        "{\"printer_id\":\"p\",\"traceability_run_id\":\"67e5504410b1426f9247bb680e5fe0c8\"}",
        "{\"printer_id\":\"p\",\"vexmoor_bindings\":[[\"a\",1,2]]}",
        "{\"printer_id\":\"p\",\"vexmoor_bindings\":[[\"a\",1],{\"machine_slot\":\"b\",\"head_idx\":2}]}",
        "{\"printer_id\":\"p\",\"vexmoor_bindings\":null}", "[[],null]",
        "[[],null,\"p\",null,null,null,null,[],null,false]",
        "[[],null,\"p\",null,null,null,null,[],null,false,1]",
        "{\"printer_id\":\"p\",\"experience_snapshot\":[1,{\"k\":\"v\"},3,true]}",
        "{\"printer_id\":\"p\",\"experience_snapshot\":{\"version\":1}}",
        "{\"printer_id\":\"p\",\"preset_ids\":[\"a\",1]}",
    ]);
    add("AdaptiveAction", &[
        "{\"type\":\"PausePrint\",\"message\":\"m\"}", "[\"PausePrint\"]", "[\"PausePrint\",\"x\"]",
        "{\"type\":\"pauseprint\"}", "{\"message\":\"m\"}", "[]", "\"PausePrint\"",
        "{\"type\":3}", "{\"type\":3,\"delta\":\"x\"}",
        "{\"type\":\"AdjustParameter\",\"parameter\":\"bed_temp\",\"delta\":5}",
        "{\"type\":\"AdjustParameter\",\"parameter\":{\"bed_temp\":null},\"delta\":5}",
        "{\"type\":\"AdjustParameter\",\"parameter\":{\"bed_temp\":{}},\"delta\":5}",
        "{\"type\":\"AdjustParameter\",\"parameter\":\"Bed_temp\",\"delta\":5}",
        "{\"type\":\"AdjustParameter\"}", "[\"AdjustParameter\",\"bed_temp\"]",
        "{\"type\":\"ExecuteMacro\",\"name\":\"PURGE\"}", "[\"ExecuteMacro\",\"PURGE\"]", "[\"ExecuteMacro\"]",
        "[\"ExecuteMacro\",\"PURGE\",{},1]",
        "{\"type\":\"ExecuteMacro\",\"name\":\"m\",\"args\":{\"a\":3,\"b\":true,\"c\":\"t\"}}",
        "{\"type\":\"ExecuteMacro\",\"name\":\"m\",\"args\":{\"a\":null}}",
        "{\"type\":\"ExecuteMacro\",\"name\":\"m\",\"args\":null}",
        "{\"delta\":-2.5,\"parameter\":\"nozzle_temp\",\"type\":\"AdjustParameter\"}",
        "{\"type\":\"NotifyOperator\",\"message\":1}", "{\"type\":\"NotifyOperator\",\"type\":\"PausePrint\"}",
    ]);
    add("AdaptiveTrigger", &[
        "{\"type\":\"Defect\",\"kind\":\"k\",\"min_confidence\":\"x\"}",
        "{\"type\":\"Threshold\",\"metric\":\"m\",\"op\":\"less_than\",\"value\":\"x\"}",
        "{\"type\":\"Defect\",\"kind\":\"k\",\"min_confidence\":0.8}",
        "{\"type\":\"Threshold\",\"metric\":\"m\",\"op\":{\"equal\":null},\"value\":1}",
        "{\"type\":\"Threshold\",\"metric\":\"m\",\"op\":5,\"value\":1}",
    ]);
    add("AdaptiveRule", &[
        "{\"id\":\"r\",\"name\":\"n\",\"trigger\":{\"type\":\"ManualEvent\",\"event_label\":\"x\"},\"actions\":[]}",
        "{\"id\":\"r\",\"name\":\"n\",\"trigger\":{\"type\":\"ManualEvent\",\"event_label\":\"x\"},\"actions\":[[]]}",
        "{\"id\":\"r\",\"name\":\"n\",\"trigger\":[\"ManualEvent\",\"x\"],\"actions\":[[\"PausePrint\"],[\"AbortPrint\"]],\"priority\":-3}",
        "{\"id\":\"r\",\"name\":\"n\",\"trigger\":{\"type\":\"ManualEvent\"},\"actions\":[]}",
        "{\"actions\":[{\"type\":\"NotifyOperator\"}],\"id\":\"r\"}",
        "{\"actions\":[{\"type\":\"NotifyOperator\"} ] ,\"id\":\"r\"}",
        "{\"id\":\"r\",\"name\":\"n\",\"trigger\":{\"type\":\"ManualEvent\",\"event_label\":\"x\"},\"actions\":[{\"type\":\"NotifyOperator\",\"message\":5} , {\"type\":\"PausePrint\"}]}",
        "{\"id\":\"r\",\"name\":\"n\",\"trigger\":{\"type\":\"Threshold\",\"metric\":\"m\",\"op\":\"big\",\"value\":1}\n}",
        "{\"id\":\"r\",\"name\":\"n\",\"trigger\":[\"Defect\",\"k\"],\"actions\":[]}",
        "{\"id\":\"r\",\"name\":\"n\",\"trigger\":{\"type\":\"ManualEvent\",\"event_label\":\"x\"},\"actions\":[{\"type\":\"ExecuteMacro\",\"name\":\"m\",\"args\":{\"a\":[1]}}]}",
    ]);
    add("Attachment", &[
        "{\"kind\":\"Path\",\"path\":\"p\"}", "{\"kind\":\"image\",\"mime\":\"m\"}", "[\"url\"]",
        "{\"kind\":\"path\",\"path\":\"/tmp/x\"}", "[\"image\",\"m\",\"d\"]",
    ]);
    add("LockLevel", &[
        "{\"Open\":null}", "{\"Open\":1}", "{\"Open\":null,\"FullyLocked\":null}", "{}", "5", "\"open\"",
        "\"Open\"", "\" Open\"", "\"\\u004fpen\"", "null", "[\"Open\"]", "{\"Nope\":1}", "{\"Open\":{}}",
    ]);
    add("PresetKind", &["\"process\"", "\"Machine\"", "{\"Machine\":null}"]);
    add("SettingScope", &["{\"Filament\":null}", "{\"Filament\":1}", "\"Machine\""]);
    add("SettingValue", &[
        "true", "1", "1.0", "\"1\"", "[1]", "9223372036854775807", "9223372036854775808",
        "-9223372036854775808", "123456789012345678901234567890", "2e3", "2000",
        "[1, \"a\", [true, 2.5]]", "[]", "null", "{}", "[1, null]", "-0", "0.1", "1e-7", "1e15", "1e16",
        "1.2345678901234568e20", "-0.0", "\"l\\nt\\t q\\\" \\u0001 /\"", "1 x",
    ]);
    add("SettingValues", &["{\"a\": null , \"b\":1}", "{\"a\":[1,{}]}", "{\"a\":1,\"a\":2}", "{\"a\":1,\"b\":[true,\"x\"]}", "{\"a\":null}", "[]"]);
    add("Numbers", &[
        "{\"u8\":255}", "{\"u8\":256}", "{\"u8\":-1}", "{\"u32\":2.0}", "{\"u64\":18446744073709551615}",
        "{\"u64\":18446744073709551616}", "{\"i32\":-2147483648}", "{\"i32\":2147483648}",
        "{\"i64\":-9223372036854775808}", "{\"i64\":9223372036854775808}", "{\"f64\":3}", "{\"f64\":-3}",
        "{\"f32\":0.8}", "{\"f64\":\"1\"}", "{\"u8\":true}", "{\"f64\":1e300}", "{\"u32\":1e300}",
        "{\"u32\":-0}", "{\"i32\":1.5e-7}",
    ]);
    add("Uuid", &[
        "\"67e55044-10b1-426f-9247-bb680e5fe0c8\"", "\"67E55044-10B1-426F-9247-BB680E5FE0C8\"",
        "\"{67e55044-10b1-426f-9247-bb680e5fe0c8}\"", "\"urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8\"",
        "\"67e5504410b1426f9247bb680e5fe0c8\"", "\"67e55044-10b1-426f-9247-bb680e5fe0c\"",
        "\"67e5504410b1426f9247bb680e5fe0c\"", "\"67e55044-10b1-426f-9247\"", "\"67e55044-10b1-426f-9247-bb680e5fe0cg\"",
        "\"67e55044x10b1-426f-9247-bb680e5fe0c8\"", "\"67e5504-410b1-426f-9247-bb680e5fe0c8\"",
        "\"{67e55044-10b1-426f-9247-bb680e5fe0c8\"", "\"\"", "\"zz\"", "5", "\"é7e55044-10b1-426f-9247-bb680e5fe0c8\"",
        "\"67e55044-10b1-426f-9247-bb680e5fe0c81\"", "\"67e55044-10b1-426f-92471-bb680e5fe0c\"",
        "\"urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0cX\"", "\"{67e55044-10b1-426f-9247-bb680e5fe0c}\"",
    ]);
    add("DateTime", &[
        "\"2024-05-01T12:00:00+02:00\"", "\"2024-05-01\"", "\"2024-05-01T10:00:00Z\"", "\"2024-05-01t10:00:00z\"",
        "\"2024-05-01 10:00:00Z\"", "\"2024-05-01T10:00:00.25Z\"", "\"2024-05-01T10:00:00.123456789Z\"",
        "\"2024-05-01T10:00:00.1234567891Z\"", "\"2024-05-01T10:00:00.000001Z\"", "\"2024-05-01T10:00:00\"",
        "\"2024-05-01T10:00:00Zx\"", "\"2024-13-01T10:00:00Z\"", "\"2024-02-30T10:00:00Z\"", "\"2024-05-01T24:00:00Z\"",
        "\"2024-05-01T10:60:00Z\"", "\"2024-05-01X10:00:00Z\"", "\"24-05-01T10:00:00Z\"", "\"2024-05-01T10:00:00+24:00\"",
        "\"2024-05-01T10:00:00+01:60\"", "\"2024-05-01T10:00:00+0100\"", "\"2024-05-01T10:00:00.Z\"",
        "\"2024-05-01T10:00:00-05:30\"", "5", "\"1969-12-31T23:59:59.5Z\"", "\"0000-01-01T00:00:00Z\"",
    ]);
    add("Pair", &["[200,220]", "[200]", "[]", "[1,2,3]", "200", "[1,\"x\",3]", "[1.5,-2e-3]"]);
    add("Triple", &["[1,2]", "[1,2,3]"]);
    add("Texts", &["[\"a\",1]", "[]", "{}", "null", "[\"a\",\"b\",]"]);
    v
}

fn main() {
    let dir = std::env::args().nth(1).unwrap_or_else(|| "../../libs/record/testdata".to_string());
    let mut golden = File::create(format!("{}/golden.jsonl", dir)).unwrap();
    for (kind, input) in cases() {
        for mode in ["text", "value"] {
            let raw = run(kind, mode, &input);
            let (expect, notes) = correct(mode, &input, raw);
            let mut line = json!({"kind": kind, "mode": mode, "input": input, "expect": expect});
            if !notes.is_empty() {
                line["note"] = json!(notes.join("; "));
            }
            writeln!(golden, "{}", line).unwrap();
        }
    }

    // Number layouts over many doubles: bits in, the four layouts out.
    let mut doubles = File::create(format!("{}/doubles.jsonl", dir)).unwrap();
    let mut state: u64 = 0x9E3779B97F4A7C15;
    let mut next = || {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        state
    };
    let mut values: Vec<f64> = vec![
        0.0, -0.0, 1.0, 0.1, 0.25, 100.0, 1e15, 1e16, 1e21, 1e-5, 1e-6, 1e-7, 1.5e-7, 0.00005, 1e-4,
        5e-324, f64::MAX, f64::MIN_POSITIVE, 300.0, 0.05, 1e20, -10.0, 2.5, 5.0, 123456.789,
        9007199254740993.0, 1.2345678901234568e20, 0.8f32 as f64,
    ];
    for _ in 0..3000 {
        let bits = next();
        let f = f64::from_bits(bits);
        if f.is_finite() {
            values.push(f);
        }
    }
    for _ in 0..2000 {
        // Doubles of ordinary size, where the plain and exponent layouts meet.
        let m = (next() >> 11) as f64 / (1u64 << 53) as f64;
        let e = (next() % 50) as i32 - 25;
        values.push(m * 10f64.powi(e));
    }
    for f in values {
        let json_text = serde_json::to_string(&f).unwrap();
        let (json_text, _) = correct("value", "", json_text);
        let line = json!({
            "bits": format!("{:016x}", f.to_bits()),
            "json": json_text,
            "plain": format!("{}", f),
            "debug": format!("{:?}", f),
            "delta": format!("{:+}", f),
        });
        writeln!(doubles, "{}", line).unwrap();
    }
}
