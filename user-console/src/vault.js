// When a read meets a damaged vault file, the commands that read the vault
// answer "VAULT_DAMAGED: …" and the program sends "vault-damaged" once: the
// page then shows what happened and what to do in place of the raw answer.
//
// While a PIN is set and the vault is locked, the commands that show the
// documents (search, topics, the recognition report, Open) answer the lock's
// refusal: the page then says "The vault is locked" with an Unlock form in
// place of what they would show, and reads them again once it is open.
//
// The vault page: the indexed folders with their document counts, adding
// one through the folder dialog or loading the demo documents and following
// the run's "vault-indexing" events, removing one after a confirmation,
// search with the query's words marked in each passage and Open, the topic
// map, the statistics, the text-recognition report, the embed-now switch
// and the database's encryption.
//
// Every text that comes from a document, a file name or a folder is
// inserted as text (textContent, text nodes), never as HTML.
import {element, errorText, fact, openButton, openVaultFile, plural, showError} from './dom.js';

const { invoke, on } = window.kestro;
const $ = (id) => document.getElementById(id);

const REFRESH_MS = 5000; // embedding and recognition go on in the background

function formatSize(bytes) {
  const units = ["bytes", "KB", "MB", "GB", "TB"];
  let value = bytes;
  let unit = 0;
  while (value >= 1024 && unit < units.length - 1) {
    value /= 1024;
    unit += 1;
  }
  return unit === 0 ? bytes + " bytes" : value.toFixed(1) + " " + units[unit];
}

function baseName(path) {
  const parts = String(path).split(/[\\/]/).filter((p) => p !== "");
  return parts.length ? parts[parts.length - 1] : String(path);
}

// ------------------------------------------------------------- the lock

const lockedCard = $("vault-locked");
const unlockStatus = $("unlock-status");
const LOCKED_NOTE = "The vault is locked: unlock it to see your documents.";

function isLockRefusal(error) {
  return errorText(error).startsWith("VAULT_LOCKED");
}

function showLocked() {
  lockedCard.hidden = false;
  document.body.dataset.vault = "locked";
}

$("unlock-form").addEventListener("submit", async (e) => {
  e.preventDefault();
  // The PIN leaves the field before anything else happens.
  const pin = $("unlock-pin").value;
  $("unlock-pin").value = "";
  if (pin === "") {
    unlockStatus.dataset.state = "error";
    unlockStatus.textContent = "Type the PIN first.";
    return;
  }
  unlockStatus.dataset.state = "busy";
  unlockStatus.textContent = "";
  try {
    await invoke("identity_unlock", { pin });
    lockedCard.hidden = true;
    document.body.dataset.vault = "open";
    unlockStatus.dataset.state = "done";
    unlockStatus.textContent = "";
    searchStatus.dataset.state = "idle";
    searchStatus.textContent = "";
    await refreshAll();
  } catch (error) {
    unlockStatus.dataset.state = "error";
    showError(unlockStatus, error);
  }
});

// ------------------------------------------------------------- damage

const damagedCard = $('vault-damaged');
const DAMAGED_NOTE = 'The vault file is damaged: restore a backup, or restart KESTRO to check it again.';

function isDamage(error) {
  return errorText(error).startsWith('VAULT_DAMAGED');
}

function showDamaged() {
  damagedCard.hidden = false;
  document.body.dataset.vault = 'damaged';
}

on('vault-damaged', showDamaged);

// What a failed read shows: the damage in words, or the error as showError
// puts it (its code in the tooltip).
function showFailure(target, error) {
  if (!isDamage(error)) {
    showError(target, error);
    return;
  }
  showDamaged();
  target.title = errorText(error);
  target.textContent = DAMAGED_NOTE;
}

function failureItem(tag, error) {
  const item = element(tag, 'error');
  showFailure(item, error);
  return item;
}

// ------------------------------------------------------------- folders

const folderList = $("folders");
const folderStatus = $("folder-status");
const confirmBox = $("confirm-remove");
let shownFolders = null; // JSON of what the list shows: redrawn only on change
let folderRows = []; // [path, count] as last read
let removing = null; // the folder the confirmation names

function say(text, state) {
  folderStatus.textContent = text;
  folderStatus.dataset.state = state;
}

// The demo sets lie beside the program: they are shown by their name, their
// path only in the tooltip.
function folderName(path) {
  const demo = /\/resources\/demo_vault\/([^/]+)$/.exec(path);
  return demo ? "Demo documents: " + demo[1].charAt(0).toUpperCase() + demo[1].slice(1) : path;
}

async function loadFolders() {
  try {
    const [folders, counts] = await Promise.all([invoke("vault_list_folders"), invoke("vault_folder_counts")]);
    const rows = folders.map((path) => [path, Number(counts[path] || 0)]);
    folderRows = rows;
    const key = JSON.stringify(rows);
    if (key === shownFolders) return;
    shownFolders = key;
    folderList.replaceChildren();
    if (rows.length === 0) {
      folderList.append(element("li", "empty", "No folders yet. Add a folder to index its documents."));
    }
    for (const [path, count] of rows) {
      const row = element("li", "folder");
      row.dataset.folder = path;
      row.dataset.count = String(count);
      const remove = element("button", "remove", "Remove");
      remove.type = "button";
      remove.addEventListener("click", () => askRemove(path));
      const name = element("span", "path", folderName(path));
      name.title = path;
      row.append(name, element("span", "count", plural(count, "document", "documents")), remove);
      folderList.append(row);
    }
    folderList.dataset.state = "answered";
  } catch (error) {
    shownFolders = null;
    folderList.replaceChildren(failureItem('li', error));
    folderList.dataset.state = "failed";
  }
}

function askRemove(path) {
  removing = path;
  $("confirm-text").textContent = "Remove the folder " + folderName(path) +
    " from the vault? Its documents leave the search; the files stay on disk.";
  confirmBox.hidden = false;
}

$("confirm-no").addEventListener("click", () => {
  removing = null;
  confirmBox.hidden = true;
});

$("confirm-yes").addEventListener("click", async () => {
  const path = removing;
  removing = null;
  confirmBox.hidden = true;
  if (path === null) return;
  try {
    const n = await invoke("vault_remove_folder", { folder: path });
    say("Removed " + folderName(path) + " (" + plural(n, "document", "documents") + ").", "removed");
  } catch (error) {
    say("", "error");
    showError(folderStatus, error);
  }
  refreshAll();
});

// ------------------------------------------------------------- indexing

const indexing = $("indexing");
const indexingStatus = $("indexing-status");
const failedFiles = $("failed-files");
let running = false;

function showCounts(p) {
  const failed = Array.isArray(p.failed) ? p.failed.length : 0;
  const queued = Number(p.queued || 0);
  const skipped = Number(p.skipped || 0);
  const unsupported = Number(p.unsupported || 0);
  $("count-seen").textContent = String(queued + skipped + unsupported);
  $("count-indexed").textContent = String(queued);
  $("count-skipped").textContent = String(skipped);
  $("count-unsupported").textContent = String(unsupported);
  $("count-failed").textContent = String(failed);
}

on("vault-indexing", (p) => {
  if (!p || typeof p !== "object") return;
  indexing.hidden = false;
  showCounts(p);
  if (!p.done) {
    indexingStatus.dataset.state = "running";
    indexingStatus.textContent = "Indexing " + (p.file === null || p.file === undefined ? "" : baseName(p.file)) + "…";
    return;
  }
  failedFiles.replaceChildren();
  // Each failed and each unsupported file by its name (the whole path in
  // the tooltip), with the reason.
  const named = (f, className, reason) => {
    const row = element("li", className);
    const name = element("span", "file", baseName(String(f.file)));
    name.title = String(f.file);
    row.append(name, element("span", "reason", reason));
    return row;
  };
  for (const f of Array.isArray(p.failed) ? p.failed : []) failedFiles.append(named(f, "", String(f.reason)));
  for (const f of Array.isArray(p.unsupported_files) ? p.unsupported_files : []) {
    failedFiles.append(named(f, "unsupported", "Not supported: " + String(f.reason)));
  }
});

// One run at a time from this page: a second request while one goes on is
// refused with a message instead of starting another run.
function refuseSecondRun() {
  say("An indexing run is still going on. Wait for it to end before starting another.", "refused");
}

// `label` names the run; `pick` answers its arguments, or null when there
// is nothing to run (the dialog was cancelled). The page counts as busy from
// the click on, the dialog's time included.
async function runIndexing(label, command, pick) {
  if (running) {
    refuseSecondRun();
    return;
  }
  running = true;
  say("", "running");
  let args;
  try {
    args = await pick();
  } catch (error) {
    running = false;
    say("", "error");
    showError(folderStatus, error);
    return;
  }
  if (args === null) {
    running = false;
    return;
  }
  indexing.dataset.state = "running";
  indexing.hidden = false;
  $("indexing-folder").textContent = label(args);
  showCounts({});
  failedFiles.replaceChildren();
  indexingStatus.dataset.state = "running";
  indexingStatus.textContent = "Indexing…";
  try {
    const counts = await invoke(command, args);
    indexingStatus.dataset.state = "done";
    indexingStatus.textContent = "Done: " + plural(counts.queued, "document", "documents") + " indexed, " +
      counts.skipped + " skipped, " + counts.unsupported + " not supported.";
  } catch (error) {
    indexingStatus.dataset.state = "error";
    showError(indexingStatus, error);
  } finally {
    running = false;
    indexing.dataset.state = "idle";
    refreshAll();
  }
}

$("add-folder").addEventListener("click", () => {
  runIndexing((args) => args.path, "vault_index_folder", async () => {
    const folder = await invoke("pick_vault_folder");
    return folder === null ? null : { path: folder };
  });
});

$("load-demo").addEventListener("click", () => {
  const industry = $("demo-industry").value;
  runIndexing(() => "Demo documents: " + industry, "vault_index_demo", async () => ({ industry }));
});

// ------------------------------------------------------------- search

const results = $("results");
const searchStatus = $("search-status");
let searchNumber = 0;

// The query's words: runs of letters and digits, longest first so that a
// longer word is marked whole where a shorter one is part of it.
function queryWords(query) {
  const words = query.match(/[\p{L}\p{N}]+/gu) || [];
  return [...new Set(words.map((w) => w.toLowerCase()))].sort((a, b) => b.length - a.length);
}

const EXCERPT = 600; // characters of a long passage shown around its first match

// The part of a long passage around the first match of `pattern`, with an
// ellipsis where it was cut; a short passage whole.
function excerpt(passage, pattern) {
  if (passage.length <= EXCERPT) return passage;
  const first = pattern ? passage.search(pattern) : 0;
  let start = Math.max(0, Math.min(first - EXCERPT / 3, passage.length - EXCERPT));
  if (start > 0) {
    const blank = passage.indexOf(" ", start);
    start = blank >= 0 && blank < first ? blank + 1 : start;
  }
  const end = Math.min(passage.length, start + EXCERPT);
  return (start > 0 ? "\u2026" : "") + passage.slice(start, end) + (end < passage.length ? "\u2026" : "");
}

// Fills `parent` with the passage (or its excerpt) as text nodes, each
// occurrence of a query word wrapped in a <mark> whose text is that
// occurrence.
function markWords(parent, whole, words) {
  parent.replaceChildren();
  const escaped = words.map((w) => w.replace(/[.*+?^${}()|[\]\\]/g, "\\$&"));
  const pattern = words.length ? new RegExp(escaped.join("|"), "iu") : null;
  const passage = excerpt(whole, pattern);
  if (pattern === null) {
    parent.append(document.createTextNode(passage));
    return;
  }
  const all = new RegExp(pattern.source, "giu");
  let at = 0;
  for (const match of passage.matchAll(all)) {
    if (match.index > at) parent.append(document.createTextNode(passage.slice(at, match.index)));
    parent.append(element("mark", "", match[0]));
    at = match.index + match[0].length;
  }
  if (at < passage.length) parent.append(document.createTextNode(passage.slice(at)));
}


function hitRow(hit, words) {
  const row = element("li", "hit");
  row.dataset.path = hit.source_path;
  if (hit.page !== null && hit.page !== undefined) row.dataset.page = String(hit.page);
  const head = element("div", "hit-head");
  const status = element("span", "open-status");
  head.append(element("span", "name", hit.filename));
  if (hit.page !== null && hit.page !== undefined) head.append(element("span", "page", "page " + hit.page));
  head.append(openButton("Open", "open", status, () => openVaultFile(hit.source_path, hit.page)), status);
  const passage = element("p", "passage");
  markWords(passage, String(hit.content), words);
  row.append(head, passage);
  return row;
}

$("search").addEventListener("submit", async (e) => {
  e.preventDefault();
  const query = $("query").value;
  if (query.trim() === "") {
    searchStatus.dataset.state = "idle";
    searchStatus.textContent = "Type a word or a question to search your documents.";
    results.replaceChildren();
    return;
  }
  const number = ++searchNumber;
  searchStatus.dataset.state = "searching";
  searchStatus.textContent = "Searching…";
  try {
    const hits = await invoke("vault_search", { query });
    if (number !== searchNumber) return;
    const words = queryWords(query);
    results.replaceChildren(...hits.map((hit) => hitRow(hit, words)));
    searchStatus.dataset.state = "answered";
    searchStatus.textContent = hits.length === 0 ? "No passage matches. Add a folder or try other words."
      : plural(hits.length, "passage", "passages") + ".";
  } catch (error) {
    if (number !== searchNumber) return;
    results.replaceChildren();
    if (isLockRefusal(error)) {
      showLocked();
      searchStatus.dataset.state = "locked";
      searchStatus.textContent = LOCKED_NOTE;
      return;
    }
    searchStatus.dataset.state = isDamage(error) ? 'damaged' : 'error';
    showFailure(searchStatus, error);
  }
});

// ------------------------------------------------------------- topics

const topicList = $("topics");

// Each topic with the documents whose passages a search for it finds.
// Cluster labels vary from call to call, so the map is read at the start
// and after the vault changed, not on every refresh.
async function loadTopics() {
  try {
    const topics = await invoke("vault_get_topics");
    const rows = [];
    let searchError = null; // the first failed search: said once, not under every topic
    for (const topic of topics) {
      if (searchError !== null) break;
      const row = element("li", "topic");
      row.dataset.topic = topic;
      row.append(element("span", "label", topic));
      const documents = element("ul", "documents");
      try {
        const seen = new Set();
        for (const hit of await invoke("vault_search", { query: topic })) {
          if (seen.has(hit.source_path)) continue;
          seen.add(hit.source_path);
          const item = element("li", "document");
          const status = element("span", "open-status");
          item.append(element("span", "name", hit.filename), openButton("Open", "open", status, () => openVaultFile(hit.source_path, null)), status);
          documents.append(item);
        }
        if (seen.size === 0) {
          // A folder's name as the topic: its documents are that folder's.
          const folder = folderRows.find(([path]) => baseName(path) === topic);
          documents.append(folder
            ? element("li", "folder", "The folder " + folder[0] + ": " + plural(folder[1], "document", "documents"))
            : element("li", "empty", "No passage mentions this topic yet."));
        }
      } catch (error) {
        searchError = error;
        break;
      }
      row.append(documents);
      rows.push(row);
    }
    if (searchError !== null) {
      let failed = failureItem('li', searchError);
      if (!isDamage(searchError)) {
        failed = element(
            'li', 'error',
            'The documents of each topic cannot be looked up right now; ' +
                'the search answers again once the vault\'s search is ready.');
        failed.title = errorText(searchError);
      }
      rows.splice(0, rows.length, failed);
    }
    if (rows.length === 0) rows.push(element("li", "empty", "Topics appear once the vault holds documents."));
    topicList.replaceChildren(...rows);
    topicList.dataset.state = "answered";
  } catch (error) {
    if (isLockRefusal(error)) {
      showLocked();
      topicList.replaceChildren(element("li", "locked", LOCKED_NOTE));
      topicList.dataset.state = "locked";
      return;
    }
    topicList.replaceChildren(failureItem('li', error));
    topicList.dataset.state = isDamage(error) ? 'damaged' : 'failed';
  }
}

// ------------------------------------------------------------- statistics

const stats = $("stats");

async function loadStats() {
  try {
    const s = await invoke("vault_get_stats");
    const list = document.createDocumentFragment();
    fact(list, "Documents", String(s.total_documents));
    fact(list, "Passages", String(s.total_chunks));
    fact(list, "Passages with vectors", String(s.indexed_count));
    fact(list, "Size", formatSize(s.total_size_bytes));
    // Passages are found by their meaning only once they have vectors.
    fact(list, "Search by meaning", !s.vec_available ? "Off: passages are found by their words"
      : s.indexed_count > 0 ? "On" : "Not yet: no passage has its vector yet");
    stats.replaceChildren(list);
    stats.dataset.state = "answered";
    stats.dataset.documents = String(s.total_documents);
  } catch (error) {
    stats.replaceChildren(failureItem('dd', error));
    stats.dataset.state = isDamage(error) ? 'damaged' : 'failed';
  }
}

// ------------------------------------------------------------- text recognition

const ocrStatus = $("ocr-status");
const ocrDocuments = $("ocr-documents");

async function loadOcr() {
  try {
    const report = await invoke("vault_ocr_status");
    ocrStatus.dataset.state = report.language ? "available" : "unavailable";
    ocrStatus.textContent = report.language
      ? "Scanned PDFs are read with text recognition (" + report.language + ")."
      : "Scanned PDFs cannot be read here: " + report.unavailable;
    const rows = report.documents.map((d) => {
      const row = element("li");
      row.dataset.status = d.status;
      row.append(element("span", "file", d.file));
      let state = d.status === "failed" ? "failed" : "waiting";
      if (d.status === "pending" && d.pages !== null) state = "page " + (d.pages_done || 0) + " of " + d.pages;
      row.append(element("span", "state", state));
      if (d.reason !== null) row.append(element("span", "reason", d.reason));
      return row;
    });
    ocrDocuments.replaceChildren(...rows);
  } catch (error) {
    if (isLockRefusal(error)) {
      showLocked();
      ocrDocuments.replaceChildren();
      ocrStatus.dataset.state = "locked";
      ocrStatus.textContent = LOCKED_NOTE;
      return;
    }
    ocrStatus.dataset.state = "error";
    showFailure(ocrStatus, error);
  }
}

// ------------------------------------------------------------- embedding

const embedNow = $("embed-now");
const embedStatus = $("embed-status");

function showEmbed(value) {
  embedNow.checked = value.embed_now;
  embedNow.disabled = false;
  embedStatus.dataset.state = value.embed_now ? "now" : value.waiting_for_away ? "waiting" : "idle";
  embedStatus.textContent = value.embed_now
    ? "Documents are embedded now."
    : value.waiting_for_away
      ? "Embedding waits until you have been away for " + value.away_after_mins + " minutes."
      : "Embedding runs while you are away.";
}

embedNow.disabled = true;
embedNow.addEventListener("change", () => {
  embedNow.disabled = true;
  invoke("vault_embed_now", { on: embedNow.checked }).then(showEmbed, (error) => {
    showError(embedStatus, error);
    embedNow.disabled = false;
  });
});
// The scheduler turns the switch off by itself once the work is done.
on("vault-embed-now", () => {
  invoke("vault_embed_status").then(showEmbed, () => {});
});
invoke('vault_embed_status').then(showEmbed, (error) => {
  showFailure(embedStatus, error);
});

// ------------------------------------------------------------- database

invoke("db_encryption_status").then(
  (value) => {
    const facts = $("encryption");
    facts.replaceChildren();
    fact(facts, "Encrypted", value.encrypted ? "Yes" : "No");
    fact(facts, "Database file", value.db_exists ? "Present" : "Not made yet");
    fact(facts, "Vault key in the keyring", value.vault_key_present ? "Yes" : "No");
    // The program's answer as it is, kept out of sight for diagnostics.
    $("encryption-status").textContent = JSON.stringify(value);
    $("encryption-status").dataset.state = "answered";
    if (value.vault_damaged === true) showDamaged();
  },
  (error) => {
    $("encryption-status").textContent = errorText(error);
    $("encryption-status").dataset.state = "failed";
    const failed = element("dd", "error", "The database's state could not be read. The log has the details.");
    failed.title = errorText(error);
    $("encryption").replaceChildren(failed);
  },
);

// ------------------------------------------------------------- refresh

function refreshCounts() {
  return Promise.all([loadFolders(), loadStats(), loadOcr()]);
}

function refreshAll() {
  return refreshCounts().then(loadTopics);
}

refreshAll().then(() => { document.body.dataset.loaded = "true"; });
setInterval(() => {
  if (!document.hidden) refreshCounts();
}, REFRESH_MS);
