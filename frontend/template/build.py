#!/usr/bin/env python3
"""Builds the three module pages from the shared template.

    python3 frontend/template/build.py <out_dir>

writes <out_dir>/{codex,zcode,claude}/{index.html,payment.html,app-logo.png,support-qr.png}.
Each page is the template (frame, theme, dialogs, scripts) filled with the module's own parts
from frontend/<module>/: module.json (names, texts, palette, tables the template reads) and the
optional fragments listed in FRAGMENTS. Output is deterministic: same sources, same bytes.
"""
import html
import json
import re
import shutil
import struct
import subprocess
import sys
import zlib
from urllib.parse import quote
from pathlib import Path

TEMPLATE_DIR = Path(__file__).resolve().parent
FRONTEND_DIR = TEMPLATE_DIR.parent
MODULES = ("codex", "zcode", "claude")
APP_VERSION = "1.0.2"

# Module fragments: file name -> placeholder. Missing files count as empty.
FRAGMENTS = {
    "base.css": "MODULE_BASE_CSS",      # module rules below the shared glass theme
    "style.css": "MODULE_STYLE_CSS",    # module rules above the shared glass theme
    "quick.html": "MODULE_QUICK_TILES",  # the three setup tiles of the quick card
    "config.html": "MODULE_CONFIG_CARD",  # the configuration card (must hold status-meta)
    "dialogs.html": "MODULE_DIALOGS",
    "usage-guide.html": "MODULE_USAGE_GUIDE",
    "script.js": "MODULE_SCRIPT",
}

# Ids other pages, the host and the self-test rely on; a page missing one is a build error.
REQUIRED_IDS = (
    "titlebar", "software-trigger", "software-menu", "app-logo", "app-version", "launch-button",
    "runtime-status", "runtime-text", "window-outline", "toast-stack", "log", "setup-progress",
    "setup-progress-label", "setup-progress-pct", "setup-progress-fill", "setup-progress-meta",
    "status-meta", "user-value", "balance-value", "refresh-balance-btn", "login-toggle-btn",
    "login-pill", "username", "password", "login-submit-btn", "reg-username", "reg-password",
    "reg-password2", "reg-email", "reg-code", "send-code-btn", "reg-invite", "register-submit-btn",
    "topup-loading", "topup-empty", "topup-form", "topup-presets", "topup-amount", "topup-payable",
    "topup-methods", "topup-submit-btn", "update-version", "update-notes", "support-qr",
    "logs-backdrop", "update-backdrop", "support-backdrop", "about-backdrop",
    "usage-guide-backdrop", "login-backdrop", "register-backdrop", "topup-backdrop",
)

PALETTE_KEYS = ("bg", "card", "text", "muted", "line", "blue", "blue-dark", "ok", "err", "shadow")

PLACEHOLDER = re.compile(r"\{\{([A-Z0-9_]+)\}\}")


def fail(message):
    sys.stderr.write("build.py: " + message + "\n")
    sys.exit(1)


def fill(text, values, where):
    def replace(match):
        key = match.group(1)
        if key not in values:
            fail(f"{where}: unknown placeholder {{{{{key}}}}}")
        return values[key]
    return PLACEHOLDER.sub(replace, text)


def script_json(value):
    """JSON for an inline script: no '</' that could end the script element."""
    text = json.dumps(value, ensure_ascii=False, separators=(",", ":"), sort_keys=False)
    return text.replace("</", "<\\/")


def read(path):
    return path.read_text(encoding="utf-8")


def load_module(name):
    folder = FRONTEND_DIR / name
    config_path = folder / "module.json"
    if not config_path.is_file():
        fail(f"missing {config_path}")
    config = json.loads(read(config_path))
    if config.get("name") != name:
        fail(f"{config_path}: name must be {name!r}")
    for key in PALETTE_KEYS:
        if key not in config.get("palette", {}):
            fail(f"{config_path}: palette lacks {key}")
    fragments = {}
    for file_name, key in FRAGMENTS.items():
        path = folder / file_name
        fragments[key] = read(path) if path.is_file() else ""
    return config, fragments


def software_options(current):
    rows = []
    for module in MODULES:
        config = json.loads(read(FRONTEND_DIR / module / "module.json"))
        selected = "true" if module == current else "false"
        cls = "software-option is-current" if module == current else "software-option"
        rows.append(
            f'<button type="button" class="{cls}" role="option" data-software="{module}" '
            f'aria-selected="{selected}" tabindex="-1">'
            f'<span class="software-icon" data-icon="{module}" aria-hidden="true"></span>'
            f'<span class="software-name">{html.escape(config["subName"])}</span>'
            f'<span class="software-check" aria-hidden="true">{"✓" if module == current else ""}</span>'
            f"</button>")
    return "\n        ".join(rows)


def window_buttons(config):
    labels = {"minimize": "最小化", "maximize": "最大化", "close": "关闭"}
    out = []
    for kind in config["windowButtons"]:
        out.append(f'<button type="button" class="window-btn window-{kind}" data-window="{kind}" '
                   f'aria-label="{labels[kind]}" title="{labels[kind]}"><span aria-hidden="true"></span></button>')
    return "\n        ".join(out)


FOLDER_ICON = ('<svg viewBox="0 0 24 24" aria-hidden="true"><path d="M3.5 7.5a2 2 0 0 1 2-2h4l2 2h7a2 2 0 0 1 2 2v7.5'
               'a2 2 0 0 1-2 2h-13a2 2 0 0 1-2-2z"/></svg>')


def files_menu(config):
    """The setup tile that opens the module's files menu, with the menu (empty without one)."""
    menu = config.get("filesMenu")
    if not menu:
        return ""
    esc = html.escape
    items = []
    for item in menu["items"]:
        items.append(
            f'<button type="button" class="files-menu-item" role="menuitem" data-action="{esc(item["action"])}">\n'
            f'              <span class="files-menu-label">{esc(item["label"])}</span>\n'
            f'              <span class="files-menu-hint">{esc(item["hint"])}</span>\n'
            f'            </button>')
    return (
        '<div class="files-tools-wrap" id="files-tools-wrap">\n'
        f'          <button type="button" id="codex-files-btn" class="setup-item" aria-label="{esc(menu["ariaLabel"])}" '
        f'title="{esc(menu["title"])}"\n'
        '                  aria-haspopup="menu" aria-controls="files-menu" aria-expanded="false">\n'
        f'            {FOLDER_ICON}\n'
        f'            <span class="setup-name">{esc(menu["label"])}</span>\n'
        '          </button>\n'
        f'          <div class="files-menu" id="files-menu" role="menu" aria-label="{esc(menu["menuLabel"])}">\n'
        f'            <div class="files-menu-head">{esc(menu["head"])}</div>\n'
        '            ' + "\n            ".join(items) + '\n'
        '          </div>\n'
        '        </div>')


def page_config(config):
    """The part of module.json the page script reads."""
    keys = ("name", "label", "subName", "launchLabel", "launchAction", "restartAction",
            "launcherActions", "busyStatus", "localActions", "stepTiles", "stepRunningText",
            "statusPill", "balanceTimeTarget", "escapeDialogs", "defaultBaseUrl")
    return {key: config[key] for key in keys}


def palette_css(config):
    return "\n".join(f"  --{key}: {config['palette'][key]};" for key in PALETTE_KEYS)


def build_page(name, config, fragments, parts):
    esc = html.escape
    values = {
        "MODULE_NAME": name,
        "SUB_NAME": esc(config["subName"]),
        "APP_VERSION": APP_VERSION,
        "PALETTE": palette_css(config),
        "BASE_CSS": parts["base.css"],
        "THEME_CSS": parts["theme.css"],
        "SOFTWARE_OPTIONS": software_options(name),
        "WINDOW_BUTTONS": window_buttons(config),
        "UPDATE_SOURCE_LINE": esc(config["updateSourceLine"]),
        "LAUNCH_ACTION": config["launchAction"],
        "LAUNCH_TITLE": esc("启动 " + config["launchLabel"]),
        "ACCOUNT_CARD": parts["account.html"],
        "ACCOUNT_DIALOGS": parts["account-dialogs.html"],
        "PAGE_SCRIPT": "",
        "CHROME_SCRIPT": parts["chrome.js"],
    }
    values.update(fragments)
    values["PAGE_SCRIPT"] = fill(parts["page.js"], {
        "MODULE_CONFIG": script_json(page_config(config)),
        "MODULE_SCRIPT": fragments["MODULE_SCRIPT"],
    }, "page.js")
    # Fragments may use the module placeholders too (names, texts).
    for key in ("MODULE_QUICK_TILES", "MODULE_CONFIG_CARD", "MODULE_DIALOGS", "MODULE_USAGE_GUIDE",
                "ACCOUNT_CARD", "ACCOUNT_DIALOGS"):
        values[key] = fill(values[key], {"SUB_NAME": values["SUB_NAME"], "MODULE_NAME": name,
                                         "FILES_MENU": files_menu(config)}, key)
    page = fill(parts["skeleton.html"], values, f"{name}/index.html")
    for element_id in REQUIRED_IDS:
        if page.count(f'id="{element_id}"') != 1:
            fail(f"{name}/index.html: id {element_id!r} must occur exactly once")
    if re.search(r'(src|href)="(https?:)?//', page):
        fail(f"{name}/index.html: pages never load anything from the network")
    return page


def build_payment(config, parts):
    payment = config["payment"]
    return fill(parts["payment.html"], {
        "PAYMENT_TITLE": html.escape(payment["title"]),
        "PAYMENT_URL_RULE": r"/^https:\/\//i" if payment["httpsOnly"] else r"/^https?:\/\//i",
    }, f"{config['name']}/payment.html")


# ---- images ---------------------------------------------------------------------------------

def png_bytes(width, height, rows, color_type):
    """Encodes rows of raw pixel bytes as a PNG (8 bits per channel)."""
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)
    raw = b"".join(b"\x00" + row for row in rows)
    header = struct.pack(">IIBBBBB", width, height, 8, color_type, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) +
            chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def app_logo():
    """128x128 RGBA logo: a dark rounded square with a light 'M' stroke, 4x supersampled."""
    size, scale = 128, 4
    radius = 28.0
    # The M as a polyline in logo coordinates, drawn with a round pen.
    points = [(34, 94), (34, 36), (64, 72), (94, 36), (94, 94)]
    pen = 8.5

    def inside_square(x, y):
        cx = min(max(x, radius), size - radius)
        cy = min(max(y, radius), size - radius)
        return (x - cx) ** 2 + (y - cy) ** 2 <= radius ** 2

    def near_stroke(x, y):
        for (ax, ay), (bx, by) in zip(points, points[1:]):
            dx, dy = bx - ax, by - ay
            t = max(0.0, min(1.0, ((x - ax) * dx + (y - ay) * dy) / (dx * dx + dy * dy)))
            px, py = ax + t * dx, ay + t * dy
            if (x - px) ** 2 + (y - py) ** 2 <= pen ** 2:
                return True
        return False

    rows = []
    samples = scale * scale
    for y in range(size):
        row = bytearray()
        for x in range(size):
            cover = stroke = 0
            for sy in range(scale):
                for sx in range(scale):
                    fx, fy = x + (sx + 0.5) / scale, y + (sy + 0.5) / scale
                    if inside_square(fx, fy):
                        cover += 1
                        if near_stroke(fx, fy):
                            stroke += 1
            if cover == 0:
                row += b"\x00\x00\x00\x00"
                continue
            # Background: a vertical slate gradient; stroke: near white.
            t = y / (size - 1)
            bg = (int(46 - 18 * t), int(52 - 18 * t), int(68 - 20 * t))
            mix = stroke / cover
            color = [round(bg[i] * (1 - mix) + 242 * mix) for i in range(3)]
            row += bytes(color) + bytes([round(255 * cover / samples)])
        rows.append(bytes(row))
    return png_bytes(size, size, rows, 6)


SUPPORT_CONTACT = "https://api.morvelpro.top/support"


def support_qr():
    """A scannable QR code (qrencode) of the support contact address."""
    tool = shutil.which("qrencode")
    if not tool:
        fail("qrencode is missing (scripts/setup.sh installs it)")
    result = subprocess.run(
        [tool, "-t", "PNG", "-s", "8", "-m", "3", "-l", "M", "-o", "-", SUPPORT_CONTACT],
        check=True, capture_output=True)
    return result.stdout


def main(argv):
    if len(argv) != 2:
        fail("usage: build.py <out_dir>")
    out_dir = Path(argv[1])
    parts = {name: read(TEMPLATE_DIR / name) for name in (
        "skeleton.html", "base.css", "theme.css", "account.html", "account-dialogs.html",
        "page.js", "chrome.js", "payment.html")}
    grain = "data:image/svg+xml," + quote(read(TEMPLATE_DIR / "grain.svg").strip(), safe="")
    parts["theme.css"] = fill(parts["theme.css"], {"GRAIN": grain}, "theme.css")
    images = {"app-logo.png": app_logo(), "support-qr.png": support_qr()}
    for name in MODULES:
        config, fragments = load_module(name)
        target = out_dir / name
        target.mkdir(parents=True, exist_ok=True)
        outputs = {
            "index.html": build_page(name, config, fragments, parts).encode("utf-8"),
            "payment.html": build_payment(config, parts).encode("utf-8"),
        }
        outputs.update(images)
        for file_name, data in outputs.items():
            path = target / file_name
            if not path.is_file() or path.read_bytes() != data:
                path.write_bytes(data)


if __name__ == "__main__":
    main(sys.argv)
