// Draws the monitor screen from its own skin (the layout the server read from the skin text)
// and from the latest snapshot of its widgets, and sends the page's keys to its action map.
"use strict";

(function () {
  const initial = window.PREVIEW_INITIAL || {};
  let layout = initial.layout || null;
  let state = initial.state || null;
  let closedShown = false;
  const desktop = document.getElementById("desktop");

  function fontCss(el, font) {
    if (!font) return;
    el.style.fontSize = font.size + "px";
    el.style.fontWeight = /bold/i.test(font.family) ? "bold" : "normal";
    el.style.fontStyle = /italic/i.test(font.family) ? "italic" : "normal";
  }

  function place(el, box) {
    el.style.left = box.x + "px";
    el.style.top = box.y + "px";
    el.style.width = box.w + "px";
    el.style.height = box.h + "px";
  }

  function align(el, halign, valign) {
    el.style.justifyContent = { left: "flex-start", center: "center", right: "flex-end" }[halign || "left"];
    el.style.alignItems = { top: "flex-start", center: "center", bottom: "flex-end" }[valign || "top"];
    el.style.textAlign = halign || "left";
  }

  function textShadow(item) {
    const shadows = [];
    const a = item.attrs;
    const bw = parseInt(a.borderWidth || "0", 10);
    // A label's border is the outline of its glyphs.
    if (bw > 0 && item.colours.borderColor) {
      for (const [dx, dy] of [[-1, -1], [1, -1], [-1, 1], [1, 1], [0, -1], [0, 1], [-1, 0], [1, 0]]) {
        shadows.push(`${dx * bw}px ${dy * bw}px 0 ${item.colours.borderColor}`);
      }
    }
    if (item.colours.shadowColor) shadows.push(`2px 2px 2px ${item.colours.shadowColor}`);
    return shadows.join(", ");
  }

  // One text as the host draws it: the parts between the "\c" escapes, each in its colour.
  function segmentsInto(el, segments) {
    for (const seg of segments) {
      const span = document.createElement("span");
      span.className = "seg";
      span.textContent = seg.text;
      if (seg.colour) span.style.color = seg.colour;
      if (seg.argb) span.dataset.argb = seg.argb;
      el.appendChild(span);
    }
  }

  function boxCss(el, item, opts) {
    const a = item.attrs, c = item.colours;
    if (a.transparent !== "1" && c.backgroundColor) el.style.background = c.backgroundColor;
    if (a.cornerRadius) el.style.borderRadius = a.cornerRadius + "px";
    if (opts && opts.border && a.borderWidth && c.borderColor) {
      el.style.border = `${a.borderWidth}px solid ${c.borderColor}`;
    }
    if (c.foregroundColor) el.style.color = c.foregroundColor;
  }

  function drawLabel(el, item, w) {
    el.classList.add("label");
    boxCss(el, item, { border: false });
    fontCss(el, item.font);
    align(el, item.attrs.halign, item.attrs.valign);
    el.style.textShadow = textShadow(item);
    segmentsInto(el, w.segments || [{ text: w.text }]);
  }

  function drawProgress(el, item, w) {
    boxCss(el, item, { border: true });
    const fill = document.createElement("div");
    fill.className = "fill";
    const span = Math.max(w.max - w.min, 1);
    const share = Math.max(0, Math.min(1, (w.value - w.min) / span));
    fill.style.width = (share * 100) + "%";
    fill.style.background = item.colours.foregroundColor || "#ffffff";
    if (item.attrs.cornerRadius) fill.style.borderRadius = item.attrs.cornerRadius + "px";
    el.appendChild(fill);
    el.dataset.value = String(w.value);
  }

  function drawList(el, item, w) {
    boxCss(el, item, { border: false });
    const a = item.attrs, c = item.colours;
    const ih = w.item_height || parseInt(a.itemHeight || "20", 10);
    const rows = w.rows || [];
    const page = Math.max(1, Math.floor(item.box.h / ih));
    const first = w.selected == null ? 0 : Math.floor(w.selected / page) * page;
    rows.forEach((row, i) => {
      const r = document.createElement("div");
      r.className = "row";
      r.dataset.index = String(i);
      r.style.top = ((i - first) * ih) + "px";
      r.style.height = ih + "px";
      r.style.width = item.box.w + "px";
      const selected = i === w.selected;
      if (selected) {
        r.classList.add("selected");
        if (c.backgroundColorSelected) r.style.background = c.backgroundColorSelected;
        if (a.itemCornerRadiusSelected) r.style.borderRadius = a.itemCornerRadiusSelected + "px";
      }
      for (const it of row.items) {
        if (it.kind === "text") {
          const t = document.createElement("div");
          t.className = "text";
          place(t, Object.assign({}, it, { h: it.h == null ? ih : it.h }));   // null: the row's height
          fontCss(t, it.font || item.font);
          align(t, it.halign, it.valign);
          segmentsInto(t, it.segments);
          r.appendChild(t);
        } else if (it.kind === "picture") {
          const img = document.createElement("img");
          img.src = "/picture/" + it.picture + ".png";
          img.alt = it.file;
          img.dataset.file = it.file;
          place(img, it);
          img.style.objectFit = it.fit;
          r.appendChild(img);
        }
      }
      el.appendChild(r);
    });
    if (a.scrollbarMode && a.scrollbarMode !== "showNever" &&
        (a.scrollbarMode !== "showOnDemand" || rows.length * ih > item.box.h)) {
      const sw = parseInt(a.scrollbarWidth || "10", 10);
      const bar = document.createElement("div");
      bar.className = "scrollbar";
      place(bar, { x: item.box.w - sw, y: 0, w: sw, h: item.box.h });
      if (a.scrollbarBorderWidth && c.scrollbarBorderColor) {
        bar.style.border = `${a.scrollbarBorderWidth}px solid ${c.scrollbarBorderColor}`;
      }
      if (a.scrollbarRadius) bar.style.borderRadius = a.scrollbarRadius + "px";
      const thumb = document.createElement("div");
      thumb.className = "thumb";
      const pages = Math.max(1, Math.ceil(rows.length / page));
      thumb.style.top = (first / page / pages * 100) + "%";
      thumb.style.height = (100 / pages) + "%";
      thumb.style.background = c.scrollbarForegroundColor || "#ffffff";
      if (a.scrollbarRadius) thumb.style.borderRadius = a.scrollbarRadius + "px";
      bar.appendChild(thumb);
      el.appendChild(bar);
    }
  }

  function seconds(s) { return s == null ? "–" : s + " s"; }

  let drawnKey = null;

  // The screen is drawn anew only when a widget changed; the line below it follows the clock.
  function update() {
    const key = JSON.stringify([state && state.widgets, state && state.closed, state && state.pictures,
                                layout && layout.name]);
    if (key !== drawnKey || !document.getElementById("screen")) { drawnKey = key; draw(); }
    else drawInfo();
  }

  function drawInfo() {
    let info = document.getElementById("info");
    if (!info) { info = document.createElement("div"); info.id = "info"; desktop.appendChild(info); }
    if (!(state && state.demo)) { info.textContent = ""; return; }
    const s = state.demo;
    if (s.hint) { info.innerHTML = `<span>${s.hint.replace(/[<>&]/g, "")}</span>`; return; }
    const parts = [`stand-in clock <b>${seconds(s.clock)}</b>`, `refresh <b>${s.refresh}</b>`];
    if (s.refreshing) parts.push("<b>refreshing…</b>");
    else if (s.next_refresh_in != null) parts.push(`next refresh in <b>${seconds(s.next_refresh_in)}</b>`);
    else parts.push("no further refresh");
    parts.push("Esc: cancel · red key: red");
    if (s.note) parts.push(s.note.replace(/[<>&]/g, ""));
    info.innerHTML = parts.map(p => `<span>${p}</span>`).join("");
  }

  function draw() {
    if (!layout) return;
    const d = layout.desktop;
    desktop.style.width = d.w + "px";
    desktop.style.height = d.h + "px";
    const scale = Math.min(window.innerWidth / d.w, window.innerHeight / d.h);
    desktop.style.transform = `scale(${scale})`;
    desktop.textContent = "";
    if (layout.title) document.title = layout.title + " – preview";

    const screen = document.createElement("div");
    screen.id = "screen";
    screen.className = "el";
    place(screen, layout.box);
    screen.style.zIndex = "0";
    screen.style.overflow = "visible";
    if (layout.colours.backgroundColor) screen.style.background = layout.colours.backgroundColor;   // else the stylesheet's
    desktop.appendChild(screen);

    const widgets = (state && state.widgets) || {};
    for (const item of layout.children) {
      const el = document.createElement("div");
      el.className = "el " + item.tag;
      if (item.name) el.id = "w-" + item.name;
      place(el, item.box);
      el.style.zIndex = String(item.z);
      if (item.tag === "eLabel") {
        boxCss(el, item, { border: true });
      } else {
        const w = widgets[item.name];
        if (!w) continue;
        if (!w.visible) { el.style.display = "none"; el.dataset.hidden = "1"; }
        if (w.kind === "label") drawLabel(el, item, w);
        else if (w.kind === "progress") drawProgress(el, item, w);
        else if (w.kind === "list") drawList(el, item, w);
        if (item.name === "key_red" && state && state.actions && state.actions.red) {
          el.classList.add("clickable");
          el.title = "red key";
          el.addEventListener("click", () => sendKey("red"));
        }
        const colour = COLOUR_WIDGETS[item.name];
        if (colour && state && state.keys && state.keys.includes(colour)) {
          el.classList.add("clickable");
          el.title = colour.toLowerCase() + " key";
          el.addEventListener("click", () => sendRemote(colour));
        }
      }
      screen.appendChild(el);
    }

    drawInfo();

    if (state && state.closed) {
      const c = document.createElement("div");
      c.id = "closed";
      c.textContent = "The screen has closed.";
      desktop.appendChild(c);
      closedShown = true;
    }
  }

  // A screen that takes the remote control's keys (state.keys) gets them from the keyboard:
  // arrows, Enter for OK, Escape for EXIT, Backspace, digits, and F1 to F4 (or r, g, y, b) for
  // the colour keys.
  const COLOUR_WIDGETS = { key_red: "RED", key_green: "GREEN", key_yellow: "YELLOW", key_blue: "BLUE" };
  const REMOTE = { ArrowUp: "UP", ArrowDown: "DOWN", ArrowLeft: "LEFT", ArrowRight: "RIGHT", Enter: "OK",
                   Escape: "EXIT", Backspace: "BACKSPACE", F1: "RED", F2: "GREEN", F3: "YELLOW", F4: "BLUE",
                   r: "RED", g: "GREEN", y: "YELLOW", b: "BLUE" };
  for (let d = 0; d <= 9; d++) REMOTE[String(d)] = String(d);

  function sendRemote(key) {
    if (!state || state.closed || !state.keys || !state.keys.includes(key)) return;
    fetch("/key", { method: "POST", headers: { "Content-Type": "application/json" },
                    body: JSON.stringify({ key }) }).catch(() => {});
  }

  function sendKey(action) {
    if (!state || state.closed || !state.actions || !(action in state.actions)) return;
    fetch("/key", { method: "POST", headers: { "Content-Type": "application/json" },
                    body: JSON.stringify({ action }) }).catch(() => {});
  }

  document.addEventListener("keydown", (ev) => {
    if (state && state.keys) {
      const key = REMOTE[ev.key];
      if (key) { ev.preventDefault(); sendRemote(key); }
      return;
    }
    if (ev.key === "Escape") { ev.preventDefault(); sendKey("cancel"); }
  });
  window.addEventListener("resize", () => { drawnKey = null; update(); });

  // Asks for the state four times a second; a short answer each time keeps a headless
  // browser's virtual clock running, which a long-held request would stop.
  async function poll() {
    for (;;) {
      try {
        const res = await fetch("/state", { cache: "no-store" });
        const next = await res.json();
        if (!state || next.version !== state.version) {
          state = next;
          // A demonstration whose screen opens others (a keyboard, a question) sends the
          // layout of the one in front with the state.
          if (state.layout) layout = state.layout;
          update();
        }
        if (state.closed) return;
      } catch (e) {
        // The demonstration has ended: keep what is drawn.
        if (closedShown) return;
      }
      await new Promise(r => setTimeout(r, 250));
    }
  }

  async function start() {
    if (state && state.layout) layout = state.layout;
    if (!layout) layout = await (await fetch("/layout")).json();
    update();
    // ?press=cancel or ?press=red acts like the user's Escape key or a click on the red key.
    const press = new URLSearchParams(location.search).get("press");
    if (press === "cancel") document.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape" }));
    else if (press === "red") { const k = document.getElementById("w-key_red"); if (k) k.click(); }
    poll();
  }
  start();
})();
