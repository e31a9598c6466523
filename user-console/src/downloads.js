// The model downloads in progress: one line per model, with the percentage
// of its latest "model-download-progress" event (or its status while the
// size is unknown).
const { on } = window.kestro;

function percent(progress) {
  if (progress.done) return "done";
  if (progress.total > 0) return Math.floor((progress.completed / progress.total) * 100) + "%";
  return progress.status || "…";
}

export function showDownloads(list) {
  const rows = new Map(); // model -> li
  on("model-download-progress", (progress) => {
    list.querySelector(".empty")?.remove();
    let row = rows.get(progress.model);
    if (!row) {
      row = document.createElement("li");
      row.dataset.model = progress.model;
      const name = document.createElement("span");
      name.className = "name";
      name.textContent = progress.model;
      const value = document.createElement("span");
      value.className = "percent";
      row.append(name, value);
      rows.set(progress.model, row);
      list.append(row);
    }
    row.querySelector(".percent").textContent = percent(progress);
    row.dataset.state = progress.done ? "done" : "running";
  });
}
