// The admin dashboard page, served by GET /admin (admin.h: page(), page_policy()). Four parts:
// the document head, the style sheet, the markup and the script. The style sheet and the script
// are hashed into the page's Content-Security-Policy, so the script attaches every handler itself
// (no inline handlers) and no element carries a style attribute. Store text only ever reaches the
// page as text nodes (textContent), never as markup.
namespace vesk::enterprise::admin::detail {

// A const object at namespace scope has internal linkage in C++ unless it is declared extern, so
// these four declarations give the definitions below external linkage and let other translation
// units reach them by name. Each definition is a raw string literal closed by )page followed by a
// double quote. The text can therefore hold quotes and backslashes unescaped, but it must never
// contain that closing sequence.
extern const char* const kPageHead;
extern const char* const kPageStyle;
extern const char* const kPageBody;
extern const char* const kPageScript;

// The text starts the document and stops inside the still-open head element, with no style tag,
// script tag or closing head tag. The test counts exactly one '<style' and one '<script' in the
// whole page, and none of these four strings contains either. So the page must wrap the style
// sheet and the script in those tags where it joins the parts. The charset meta comes first among
// the head's children, and the viewport meta lets the layout follow the device width.
const char* const kPageHead = R"page(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>VESK Admin</title>
)page";

const char* const kPageStyle = R"page(
:root { --bg: #0f1419; --panel: #182028; --line: #2a3540; --text: #e3e8ee; --muted: #8a97a6;
        --accent: #4ea1ff; --ok: #3fb950; --err: #f85149; --warn: #d29922; }
* { box-sizing: border-box; }
body { margin: 0; background: var(--bg); color: var(--text);
       font: 14px/1.45 system-ui, -apple-system, "Segoe UI", sans-serif; }
.hidden { display: none !important; }
h1 { font-size: 20px; margin: 0; letter-spacing: .5px; }
h2 { font-size: 15px; margin: 0 0 12px; color: var(--muted); font-weight: 600; }
input, select { background: var(--bg); color: var(--text); border: 1px solid var(--line);
                border-radius: 6px; padding: 7px 9px; font: inherit; }
input:focus, select:focus { outline: none; border-color: var(--accent); }
.btn { background: var(--accent); color: #fff; border: 0; border-radius: 6px; padding: 7px 14px;
       font: inherit; font-weight: 600; cursor: pointer; }
.btn.ghost { background: transparent; border: 1px solid var(--line); color: var(--text); }
.btn.danger { background: transparent; border: 1px solid var(--err); color: var(--err); }
.btn.small { padding: 3px 10px; font-size: 12px; }
.status { min-height: 20px; margin-top: 8px; }
.status.ok { color: var(--ok); }
.status.err { color: var(--err); }
#login { max-width: 340px; margin: 12vh auto; background: var(--panel); border: 1px solid var(--line);
         border-radius: 10px; padding: 28px; display: flex; flex-direction: column; gap: 10px; }
#login h1 { text-align: center; margin-bottom: 8px; }
#login label { color: var(--muted); font-size: 12px; }
#login-error { color: var(--err); min-height: 20px; }
header { display: flex; align-items: center; gap: 18px; padding: 14px 24px;
         border-bottom: 1px solid var(--line); background: var(--panel); }
header a { color: var(--accent); text-decoration: none; }
header .spacer { flex: 1; }
#who { color: var(--muted); }
main { padding: 20px 24px; max-width: 1200px; margin: 0 auto; }
.cards { display: grid; grid-template-columns: repeat(auto-fit, minmax(150px, 1fr)); gap: 12px;
         margin-bottom: 18px; }
.card { background: var(--panel); border: 1px solid var(--line); border-radius: 8px; padding: 14px; }
.card .num { font-size: 24px; font-weight: 700; }
.card .label { color: var(--muted); font-size: 12px; text-transform: uppercase; letter-spacing: .6px; }
.tabs { display: flex; flex-wrap: wrap; gap: 4px; border-bottom: 1px solid var(--line); margin-bottom: 16px; }
.tab { background: none; border: 0; border-bottom: 2px solid transparent; color: var(--muted);
       padding: 9px 14px; font: inherit; cursor: pointer; }
.tab.active { color: var(--text); border-bottom-color: var(--accent); }
.panel { display: none; }
.panel.active { display: block; }
.box { background: var(--panel); border: 1px solid var(--line); border-radius: 8px; padding: 16px;
       margin-bottom: 16px; }
.row { display: flex; flex-wrap: wrap; gap: 8px; align-items: center; margin-bottom: 12px; }
table { width: 100%; border-collapse: collapse; }
th, td { text-align: left; padding: 7px 9px; border-bottom: 1px solid var(--line); vertical-align: top; }
th { color: var(--muted); font-size: 12px; font-weight: 600; text-transform: uppercase; }
tr.revoked td { opacity: .45; }
.detail { display: inline-block; max-width: 320px; overflow: hidden; text-overflow: ellipsis;
          white-space: nowrap; }
.role { padding: 1px 8px; border-radius: 10px; font-size: 12px; background: var(--line); }
.role[data-role="admin"] { background: #5a1e1e; color: #ffb4ae; }
.role[data-role="editor"] { background: #4a3a10; color: #f2cc60; }
.role[data-role="viewer"] { background: #123b22; color: #7ee2a0; }
.muted { color: var(--muted); }
.keybox { margin-top: 12px; padding: 12px; border: 1px solid var(--warn); border-radius: 6px; }
.keybox .warn { color: var(--warn); margin-bottom: 6px; }
.rawkey { font-family: ui-monospace, monospace; word-break: break-all; }
.bar-row { display: grid; grid-template-columns: 80px 1fr 70px; gap: 10px; align-items: center;
           margin-bottom: 8px; }
.bar-track { background: var(--bg); border-radius: 4px; height: 14px; overflow: hidden; }
.bar { background: var(--accent); height: 100%; width: 0; }
.split { display: flex; height: 18px; border-radius: 4px; overflow: hidden; background: var(--bg); }
.seg { height: 100%; width: 0; }
.seg.bvh { background: #4ea1ff; }
.seg.bm25 { background: #3fb950; }
.seg.kw { background: #d29922; }
.seg-labels { display: flex; justify-content: space-between; margin-top: 6px; color: var(--muted); }
)page";

// At load the sign-in box is shown and the dashboard hidden, and the script swaps them with the
// hidden class. The script's $ helper looks up every id here, and getElementById gives null for an
// id that is gone, so renaming one means renaming it in the script too. Each tab button's data-tab
// must equal its panel's id without the 'tab-' prefix. For example, data-tab="keys" activates
// #tab-keys. A '-' in a card is what stays shown when its loader fails. The release notes are
// fixed text.
const char* const kPageBody = R"page(<section id="login">
  <h1>VESK Admin</h1>
  <label for="login-user">Username</label>
  <input id="login-user" placeholder="admin" autocomplete="username">
  <label for="login-pass">Password</label>
  <input id="login-pass" type="password" placeholder="password" autocomplete="current-password">
  <button id="login-btn" class="btn">Sign In</button>
  <div id="login-error"></div>
</section>

<section id="dash" class="hidden">
  <header>
    <h1>VESK Admin</h1>
    <a href="/">&larr; Back to VESK</a>
    <span class="spacer"></span>
    <span id="who"></span>
    <button id="logout" class="btn ghost small">Logout</button>
  </header>
  <main>
    <div class="cards">
      <div class="card"><div class="num" id="st-users">-</div><div class="label">Users</div></div>
      <div class="card"><div class="num" id="st-keys">-</div><div class="label">API Keys</div></div>
      <div class="card"><div class="num" id="st-orgs">-</div><div class="label">Orgs</div></div>
      <div class="card"><div class="num" id="st-audit">-</div><div class="label">Audit Entries</div></div>
    </div>

    <nav class="tabs">
      <button class="tab active" data-tab="users">Users</button>
      <button class="tab" data-tab="keys">API Keys</button>
      <button class="tab" data-tab="audit">Audit Log</button>
      <button class="tab" data-tab="orgs">Organizations</button>
      <button class="tab" data-tab="backup">Backup</button>
      <button class="tab" data-tab="system">System</button>
      <button class="tab" data-tab="perf">Performance</button>
    </nav>

    <div class="panel active" id="tab-users">
      <div class="box">
        <div class="row">
          <input id="nu-name" placeholder="username">
          <input id="nu-pass" type="password" placeholder="password">
          <select id="nu-role">
            <option value="viewer" selected>viewer</option>
            <option value="editor">editor</option>
            <option value="admin">admin</option>
          </select>
          <button id="nu-add" class="btn">+ Add User</button>
        </div>
        <div id="nu-status" class="status"></div>
        <table>
          <thead><tr><th>Username</th><th>Role</th><th>Org</th><th>Created</th><th>Last Login</th><th></th></tr></thead>
          <tbody id="users-body"></tbody>
        </table>
      </div>
    </div>

    <div class="panel" id="tab-keys">
      <div class="box">
        <div class="row">
          <input id="nk-name" placeholder="key name">
          <button id="nk-add" class="btn">+ Create Key</button>
        </div>
        <div id="nk-result"></div>
        <table>
          <thead><tr><th>Prefix</th><th>Name</th><th>User</th><th>Org</th><th>Created</th><th>Last Used</th><th></th></tr></thead>
          <tbody id="keys-body"></tbody>
        </table>
      </div>
    </div>

    <div class="panel" id="tab-audit">
      <div class="box">
        <div class="row">
          <input id="af-action" placeholder="filter action...">
          <input id="af-user" placeholder="filter username...">
          <button id="af-go" class="btn">Filter</button>
          <button id="af-csv" class="btn ghost">Export CSV</button>
        </div>
        <table>
          <thead><tr><th>Time</th><th>User</th><th>Action</th><th>Resource</th><th>Detail</th><th>IP</th></tr></thead>
          <tbody id="audit-body"></tbody>
        </table>
      </div>
    </div>

    <div class="panel" id="tab-orgs">
      <div class="box">
        <div class="row">
          <input id="no-id" placeholder="org_id">
          <input id="no-name" placeholder="Organization Name">
          <button id="no-add" class="btn">+ Add Org</button>
        </div>
        <table>
          <thead><tr><th>Org ID</th><th>Name</th><th>Created</th></tr></thead>
          <tbody id="orgs-body"></tbody>
        </table>
      </div>
    </div>

    <div class="panel" id="tab-backup">
      <div class="box">
        <p>Download a backup of all VESK data (corpus, enterprise config, sources).</p>
        <button id="backup-btn" class="btn">Download Backup (.zip)</button>
      </div>
    </div>

    <div class="panel" id="tab-system">
      <div class="box">
        <h2>Server Status</h2>
        <div class="cards" id="sys-cards">
          <div class="card"><div class="num" id="sys-chunks">-</div><div class="label">Chunks Indexed</div></div>
          <div class="card"><div class="num" id="sys-queries">-</div><div class="label">Total Queries</div></div>
          <div class="card"><div class="num" id="sys-latency">-</div><div class="label">Avg Latency</div></div>
        </div>
        <table><tbody id="sys-body"></tbody></table>
      </div>
      <div class="box">
        <h2>LLM Configuration</h2>
        <table><tbody id="llm-body"></tbody></table>
      </div>
      <div class="box">
        <h2>Recent Queries</h2>
        <div id="recent" class="muted">Loading...</div>
      </div>
      <div class="box">
        <h2>Release Notes</h2>
        <ul class="muted">
          <li>Sign-in sessions in a cookie that pages of other sites cannot use to change anything.</li>
          <li>Users, API keys and organisations managed from one page; keys shown once.</li>
          <li>Audit log with filters and CSV export; backups as one zip archive.</li>
          <li>Multi-ray fusion figures under Performance.</li>
        </ul>
      </div>
    </div>

    <div class="panel" id="tab-perf">
      <div class="box">
        <h2>Ray Probe Status</h2>
        <div class="cards">
          <div class="card"><div class="num" id="rt-anchors">-</div><div class="label">BVH Anchors</div></div>
          <div class="card"><div class="num" id="rt-docs">-</div><div class="label">Documents</div></div>
          <div class="card"><div class="num" id="rt-build">-</div><div class="label">Build Time</div></div>
          <div class="card"><div class="num" id="rt-mem">-</div><div class="label">Index Memory</div></div>
        </div>
        <div id="rt-status" class="status"></div>
      </div>
      <div class="box">
        <h2>Query Latency Breakdown <span id="rt-count"></span></h2>
        <div class="bar-row"><span>BVH</span><div class="bar-track"><div class="bar" id="bar-bvh"></div></div><span id="lbl-bvh"></span></div>
        <div class="bar-row"><span>BM25</span><div class="bar-track"><div class="bar" id="bar-bm25"></div></div><span id="lbl-bm25"></span></div>
        <div class="bar-row"><span>Keyword</span><div class="bar-track"><div class="bar" id="bar-kw"></div></div><span id="lbl-kw"></span></div>
        <div class="bar-row"><span>Fusion</span><div class="bar-track"><div class="bar" id="bar-fusion"></div></div><span id="lbl-fusion"></span></div>
      </div>
      <div class="box">
        <h2>Signal Contribution</h2>
        <div class="split">
          <div class="seg bvh" id="seg-bvh"></div><div class="seg bm25" id="seg-bm25"></div><div class="seg kw" id="seg-kw"></div>
        </div>
        <div class="seg-labels">
          <span>BVH <b id="pct-bvh">-</b></span><span>BM25 <b id="pct-bm25">-</b></span><span>Keyword <b id="pct-kw">-</b></span>
        </div>
      </div>
      <div class="box">
        <h2>Ray Consensus</h2>
        <div id="rt-consensus" class="muted">No queries yet</div>
      </div>
    </div>
  </main>
</section>
)page";

// start attaches every handler, then probes GET /admin/stats. Success means a session cookie
// already works, so the dashboard opens without a sign-in. Failure leaves the sign-in box. loadAll
// starts all eight loaders at once without awaiting them, and quiet drops each rejection, so one
// failing panel leaves the others filled. api turns an unreadable or non-object reply body into
// {}. loadPerf scales bars to the largest average, with a floor of 0.1 ms. Averages 4, 2, 1 and 0
// give widths 100%, 50%, 25% and 0%. All zeros give 0% each instead of a division by zero.
const char* const kPageScript = R"page(
"use strict";
const $ = (id) => document.getElementById(id);

// Every call but logout, the CSV export and the backup: JSON in, JSON out; a status outside 2xx
// fails with the answer's detail, else its error, else the status text.
async function api(method, path, body) {
  const opts = { method, headers: { "Content-Type": "application/json" }, credentials: "same-origin" };
  if (body !== undefined) opts.body = JSON.stringify(body);
  const r = await fetch(path, opts);
  let data = {};
  try { data = await r.json(); } catch (e) { data = {}; }
  if (data === null || typeof data !== "object") data = {};
  if (!r.ok) {
    let msg = data.detail || data.error || r.statusText || ("HTTP " + r.status);
    if (typeof msg !== "string") msg = JSON.stringify(msg);
    throw new Error(msg);
  }
  return data;
}

function el(tag, cls, text) {
  const e = document.createElement(tag);
  if (cls) e.className = cls;
  if (text !== undefined && text !== null) e.textContent = String(text);
  return e;
}

function when(t) {
  if (!t) return "-";
  const d = new Date(t);
  return isNaN(d.getTime()) ? String(t) : d.toLocaleString();
}

function row(cells) {
  const tr = el("tr");
  for (const c of cells) {
    const td = el("td");
    if (c instanceof Node) td.appendChild(c);
    else td.textContent = c === null || c === undefined ? "" : String(c);
    tr.appendChild(td);
  }
  return tr;
}

function setStatus(id, text, ok) {
  const s = $(id);
  s.textContent = text;
  s.className = "status " + (ok ? "ok" : "err");
}

const quiet = (p) => p.catch(() => {});

function setWho(username, role) {
  $("who").textContent = username + " (" + role + ")";
}

function showDashboard() {
  $("login").classList.add("hidden");
  $("dash").classList.remove("hidden");
}

async function loadStats() {
  const s = await api("GET", "/admin/stats");
  $("st-users").textContent = s.users;
  $("st-keys").textContent = s.active_api_keys;
  $("st-orgs").textContent = s.organizations;
  $("st-audit").textContent = s.audit_entries;
}

async function loadUsers() {
  const d = await api("GET", "/admin/users");
  $("users-body").replaceChildren(...(d.users || []).map((u) => {
    const role = el("span", "role", u.role);
    role.dataset.role = u.role;
    const del = el("button", "btn danger small", "Delete");
    del.addEventListener("click", () => deleteUser(u.user_id));
    return row([u.username, role, u.org_id, when(u.created_at), when(u.last_login), del]);
  }));
}

async function deleteUser(userId) {
  if (!confirm("Delete this user?")) return;
  try { await api("DELETE", "/admin/users/" + encodeURIComponent(userId)); } catch (e) { return; }
  quiet(loadUsers());
  quiet(loadStats());
}

async function addUser() {
  const username = $("nu-name").value.trim();
  const password = $("nu-pass").value;
  const role = $("nu-role").value;
  if (!username || !password) { setStatus("nu-status", "Username and password required", false); return; }
  try {
    await api("POST", "/admin/users", { username, password, role });
  } catch (e) { setStatus("nu-status", e.message, false); return; }
  $("nu-name").value = "";
  $("nu-pass").value = "";
  setStatus("nu-status", "Created", true);
  quiet(loadUsers());
  quiet(loadStats());
}

async function loadKeys() {
  const d = await api("GET", "/admin/api-keys");
  $("keys-body").replaceChildren(...(d.api_keys || []).map((k) => {
    let action;
    if (k.revoked) {
      action = el("span", "muted", "revoked");
    } else {
      action = el("button", "btn danger small", "Revoke");
      action.addEventListener("click", () => revokeKey(k.prefix));
    }
    const tr = row([k.prefix + "...", k.name, k.username, k.org_id, when(k.created_at), when(k.last_used), action]);
    if (k.revoked) tr.className = "revoked";
    return tr;
  }));
}

async function revokeKey(prefix) {
  if (!confirm("Revoke API key " + prefix + "...?")) return;
  try { await api("DELETE", "/admin/api-keys/" + encodeURIComponent(prefix)); } catch (e) { return; }
  quiet(loadKeys());
  quiet(loadStats());
}

async function createKey() {
  const name = $("nk-name").value.trim() || "unnamed";
  const box = $("nk-result");
  try {
    const d = await api("POST", "/admin/api-keys", { name });
    box.className = "keybox";
    box.replaceChildren(el("div", "warn", "Copy this key now. It will not be shown again."),
                        el("code", "rawkey", d.api_key));
  } catch (e) {
    box.className = "status err";
    box.replaceChildren(document.createTextNode(e.message));
    return;
  }
  $("nk-name").value = "";
  quiet(loadKeys());
  quiet(loadStats());
}

async function loadAudit() {
  let path = "/admin/audit?limit=100";
  const action = $("af-action").value.trim();
  const username = $("af-user").value.trim();
  if (action) path += "&action=" + encodeURIComponent(action);
  if (username) path += "&username=" + encodeURIComponent(username);
  const d = await api("GET", path);
  $("audit-body").replaceChildren(...(d.audit || []).map((e) => {
    const detail = el("span", "detail", e.detail);
    detail.title = e.detail === null || e.detail === undefined ? "" : String(e.detail);
    return row([when(e.timestamp), e.username, e.action, e.resource, detail, e.ip]);
  }));
}

function exportCsv() {
  window.open("/admin/audit?format=csv&limit=10000", "_blank");
}

async function loadOrgs() {
  const d = await api("GET", "/admin/orgs");
  $("orgs-body").replaceChildren(...(d.organizations || []).map((o) => row([o.org_id, o.name, when(o.created_at)])));
}

async function addOrg() {
  const orgId = $("no-id").value.trim();
  if (!orgId) return;
  const name = $("no-name").value.trim() || orgId;
  try { await api("POST", "/admin/orgs", { org_id: orgId, name }); } catch (e) { return; }
  $("no-id").value = "";
  $("no-name").value = "";
  quiet(loadOrgs());
  quiet(loadStats());
}

// A form submission, so that the browser itself receives the archive as a download.
function downloadBackup() {
  const form = document.createElement("form");
  form.method = "POST";
  form.action = "/admin/backup";
  form.className = "hidden";
  document.body.appendChild(form);
  form.submit();
  form.remove();
}

function pairRow(name, value, note, bad) {
  const v = el("td", bad ? "status err" : "", value);
  if (note) v.appendChild(el("span", "muted", " " + note));
  const tr = el("tr");
  tr.appendChild(el("td", "muted", name));
  tr.appendChild(v);
  return tr;
}

async function loadSystem() {
  const config = api("GET", "/config").catch(() => ({}));
  let health, stats;
  try {
    [health, stats] = await Promise.all([api("GET", "/health"), api("GET", "/stats")]);
  } catch (e) {
    $("sys-cards").replaceChildren(el("div", "status err", e.message));
    return;
  }
  $("sys-chunks").textContent = health.chunks ?? 0;
  $("sys-queries").textContent = stats.total_queries ?? 0;
  $("sys-latency").textContent = stats.avg_latency_ms ? Math.round(stats.avg_latency_ms) + "ms" : "-";
  const uptime = stats.uptime_seconds;
  $("sys-body").replaceChildren(
    pairRow("Version", stats.version ?? "-"),
    pairRow("Uptime", uptime === undefined || uptime === null ? "-" : Math.round(uptime / 60) + " min"),
    pairRow("Sources", stats.sources ?? "-"),
    pairRow("Reranker", stats.reranker === true ? "active" : "off"));
  const cfg = await config;
  $("llm-body").replaceChildren(...(cfg.provider
    ? [pairRow("Provider", cfg.provider), pairRow("Model", cfg.model || "-")]
    : [pairRow("Status", "Not configured", "", true)]));
}

// The queries the corpus store remembers, newest first, or a line saying there are none.
async function loadRecent() {
  const box = $("recent");
  let r;
  try { r = await api("GET", "/admin/recent-queries"); } catch (e) {
    box.replaceChildren(el("div", "status err", "Recent queries unavailable: " + e.message));
    return;
  }
  const queries = Array.isArray(r.queries) ? r.queries : [];
  if (!queries.length) {
    box.textContent = "No queries remembered yet.";
    return;
  }
  const head = el("thead");
  head.appendChild(row(["Query", "Times", "Last"]));
  const body = el("tbody");
  for (const q of queries) body.appendChild(row([q.query, q.hits, when(q.last_used)]));
  const table = el("table");
  table.id = "recent-table";
  table.append(head, body);
  box.className = "";
  box.replaceChildren(table);
}

async function loadPerf() {
  let m;
  try { m = await api("GET", "/admin/rt-stats"); } catch (e) {
    setStatus("rt-status", "RT stats unavailable: " + e.message, false);
    return;
  }
  if (!m.enabled) {
    setStatus("rt-status", "Ray probe not active: no index has been built yet", false);
    return;
  }
  $("rt-anchors").textContent = Number(m.n_anchors || 0).toLocaleString();
  $("rt-docs").textContent = Number(m.n_docs || 0).toLocaleString();
  $("rt-build").textContent = Number(m.build_time_ms || 0).toFixed(0) + "ms";
  $("rt-mem").textContent = Number(m.memory_mb || 0).toFixed(1) + " MB";
  $("rt-count").textContent = "(" + (m.query_count ?? 0) + " queries)";
  const avgs = [m.avg_bvh_ms, m.avg_bm25_ms, m.avg_keyword_ms, m.avg_fusion_ms].map((v) => Number(v) || 0);
  const scale = Math.max(...avgs, 0.1);
  ["bvh", "bm25", "kw", "fusion"].forEach((k, i) => {
    $("bar-" + k).style.width = (avgs[i] / scale * 100) + "%";
    $("lbl-" + k).textContent = avgs[i].toFixed(1) + "ms";
  });
  const last = m.last_query;
  if (last && last.signal_contributions) {
    const sc = last.signal_contributions;
    [["bvh", sc.bvh_pct], ["bm25", sc.bm25_pct], ["kw", sc.keyword_pct]].forEach(([k, pct]) => {
      $("seg-" + k).style.width = (Number(pct) || 0) + "%";
      $("pct-" + k).textContent = pct + "%";
    });
  }
  if (last && last.ray_consensus) {
    const rc = last.ray_consensus;
    $("rt-consensus").textContent = rc.three + " docs hit by 3 rays | " + rc.two + " by 2 rays | " + rc.one + " by 1 ray";
  }
  setStatus("rt-status", "Multi-ray fusion active \u2014 3 rays: BVH spatial + BM25 + Keyword", true);
}

function loadAll() {
  for (const load of [loadStats, loadUsers, loadKeys, loadAudit, loadOrgs, loadSystem, loadRecent, loadPerf]) {
    quiet(load());
  }
}

async function signIn() {
  const username = $("login-user").value.trim();
  const password = $("login-pass").value;
  let me;
  try { me = await api("POST", "/admin/login", { username, password }); } catch (e) {
    $("login-error").textContent = e.message;
    return;
  }
  showDashboard();
  setWho(me.username, me.role);
  loadAll();
}

async function logout() {
  try { await fetch("/admin/logout", { method: "POST", credentials: "same-origin" }); } catch (e) { /* reload anyway */ }
  location.reload();
}

function selectTab(name) {
  for (const t of document.querySelectorAll(".tab")) t.classList.toggle("active", t.dataset.tab === name);
  for (const p of document.querySelectorAll(".panel")) p.classList.toggle("active", p.id === "tab-" + name);
}

function wire() {
  $("login-btn").addEventListener("click", signIn);
  $("login-pass").addEventListener("keydown", (e) => { if (e.key === "Enter") signIn(); });
  $("login-user").addEventListener("keydown", (e) => { if (e.key === "Enter") $("login-pass").focus(); });
  $("logout").addEventListener("click", logout);
  for (const t of document.querySelectorAll(".tab")) t.addEventListener("click", () => selectTab(t.dataset.tab));
  $("nu-add").addEventListener("click", addUser);
  $("nk-add").addEventListener("click", createKey);
  $("af-go").addEventListener("click", () => quiet(loadAudit()));
  $("af-csv").addEventListener("click", exportCsv);
  $("no-add").addEventListener("click", addOrg);
  $("backup-btn").addEventListener("click", downloadBackup);
}

async function start() {
  wire();
  $("login-user").focus();
  try { await api("GET", "/admin/stats"); } catch (e) { return; }
  showDashboard();
  try { const me = await api("GET", "/admin/me"); setWho(me.username, me.role); } catch (e) { /* header stays empty */ }
  loadAll();
}

start();
)page";

}  // namespace vesk::enterprise::admin::detail
