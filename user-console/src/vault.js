// The vault page: whether the database is encrypted, and the embed-now
// switch with the embedding's state.
const { invoke } = window.kestro;
const facts = document.getElementById("encryption");
const status = document.getElementById("encryption-status");
const embedNow = document.getElementById("embed-now");
const embedStatus = document.getElementById("embed-status");

function fact(list, name, value) {
  const term = document.createElement("dt");
  term.textContent = name;
  const detail = document.createElement("dd");
  detail.textContent = value;
  list.append(term, detail);
}

invoke("db_encryption_status").then(
  (value) => {
    facts.replaceChildren();
    fact(facts, "Encrypted", value.encrypted ? "yes" : "no");
    for (const [key, item] of Object.entries(value)) {
      if (key !== "encrypted") fact(facts, key.replaceAll("_", " "), typeof item === "object" ? JSON.stringify(item) : String(item));
    }
    status.textContent = JSON.stringify(value);
    status.dataset.state = "answered";
  },
  (error) => {
    status.textContent = String(error);
    status.dataset.state = "failed";
  },
);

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
    embedStatus.textContent = String(error);
    embedNow.disabled = false;
  });
});
invoke("vault_embed_status").then(showEmbed, (error) => { embedStatus.textContent = String(error); });
