// The script of tavrel-sim's HTML pages: it draws a page's charts from the JSON in #page-data
// with the inlined chart library (Dygraph), by the page's kind (<body data-page>): a run page's
// time series with their shared zoom, a campaign page's sorting, filtering, distributions and
// grid. The tables are the page's markup and need no script; the copy buttons are common.
//
// Invariants: nothing here asks for a file or the network (the page's Content-Security-Policy
// would refuse it anyway); in a chart only the data are drawn opaque and in colour (markers are
// grey or faint), so what a person takes for data is data; every time chart of a run page shows
// the same window of virtual time, and each chart's box carries the window it shows as
// data-x-from / data-x-until once drawn (seconds; milliseconds for the latency histogram, which
// has its own axis).
(function () {
  'use strict';

  var dataNode = document.getElementById('page-data');
  var data = dataNode ? JSON.parse(dataNode.textContent) : {};
  var palette = ['#1f77b4', '#d62728', '#2ca02c', '#9467bd', '#ff7f0e', '#17becf'];

  // Copy buttons: data-copy names the element whose text is copied.
  function copyText(text, done) {
    function fallback() {
      var area = document.createElement('textarea');
      area.value = text;
      area.setAttribute('readonly', '');
      area.style.position = 'absolute';
      area.style.left = '-9999px';
      document.body.appendChild(area);
      area.select();
      var ok = false;
      try {
        ok = document.execCommand('copy');
      } catch (e) {
        ok = false;
      }
      document.body.removeChild(area);
      done(ok);
    }
    if (navigator.clipboard && window.isSecureContext) {
      navigator.clipboard.writeText(text).then(function () { done(true); }, fallback);
    } else {
      fallback();
    }
  }
  Array.prototype.forEach.call(document.querySelectorAll('button[data-copy]'), function (button) {
    button.addEventListener('click', function () {
      var source = document.getElementById(button.getAttribute('data-copy'));
      copyText(source ? source.textContent : '', function (ok) {
        button.textContent = ok ? 'copied' : 'select and copy';
        window.setTimeout(function () { button.textContent = 'copy'; }, 1500);
      });
    });
  });

  // Rows for the chart library from series each sorted by time: one row per distinct time, null
  // where a series has no sample then (drawn connected across).
  function mergeSeries(series) {
    var rows = [];
    var at = series.map(function () { return 0; });
    for (;;) {
      var next = Infinity;
      series.forEach(function (s, k) {
        if (at[k] < s.t.length && s.t[at[k]] < next) {
          next = s.t[at[k]];
        }
      });
      if (next === Infinity) {
        return rows;
      }
      var row = [next];
      series.forEach(function (s, k) {
        if (at[k] < s.t.length && s.t[at[k]] === next) {
          row.push(s.v[at[k]]);
          at[k] += 1;
        } else {
          row.push(null);
        }
      });
      rows.push(row);
    }
  }

  // Runs of hours are labelled in hours: ticks at whole minutes or hours that fit the width.
  function hourTicker(min, max, pixels) {
    var steps = [1 / 60, 5 / 60, 10 / 60, 0.25, 0.5, 1, 2, 3, 6, 12, 24, 48, 96];
    var span = (max - min) / 3600;
    var most = Math.max(2, Math.floor(pixels / 90));
    var step = steps[steps.length - 1];
    for (var k = 0; k < steps.length; k++) {
      if (span / steps[k] <= most) {
        step = steps[k];
        break;
      }
    }
    var ticks = [];
    for (var h = Math.ceil(min / 3600 / step) * step; h <= max / 3600 + 1e-9; h += step) {
      var whole = Math.floor(h + 1e-9);
      var minutes = Math.round((h - whole) * 60);
      ticks.push({ v: h * 3600, label: whole + ':' + (minutes < 10 ? '0' : '') + minutes });
    }
    return ticks;
  }

  function drawRun(run) {
    var end = run.end_s > 0 ? run.end_s : 1;
    var hours = end >= 2 * 3600;
    var charts = [];
    var syncing = false;
    var failedTimes = [];
    (run.expectations || []).forEach(function (e) {
      if (!e.held && e.from !== null) {
        failedTimes.push(e.from);
      }
    });

    function showWindow(range) {
      document.getElementById('window-from').textContent = range[0].toFixed(3);
      document.getElementById('window-until').textContent = range[1].toFixed(3);
    }

    function setWindow(range) {
      syncing = true;
      charts.forEach(function (g) {
        g.updateOptions({ dateWindow: range });
      });
      syncing = false;
      showWindow(range);
    }

    // Fault windows shaded, scenario steps dashed, failed expectations in red.
    function underlay(context, area, g) {
      (run.faults || []).forEach(function (f) {
        var left = g.toDomXCoord(f.from);
        var right = g.toDomXCoord(f.until);
        context.fillStyle = 'rgba(230, 80, 60, 0.13)';
        context.fillRect(left, area.y, Math.max(right - left, 1), area.h);
      });
      context.save();
      context.setLineDash([4, 4]);
      context.strokeStyle = '#777';
      (run.steps || []).forEach(function (s) {
        var x = g.toDomXCoord(s.t);
        context.beginPath();
        context.moveTo(x, area.y);
        context.lineTo(x, area.y + area.h);
        context.stroke();
      });
      // Failed expectations: wide and light, so the series stay in front of them.
      context.setLineDash([]);
      context.lineWidth = 3;
      context.strokeStyle = 'rgba(200, 0, 0, 0.35)';
      failedTimes.forEach(function (t) {
        var x = g.toDomXCoord(t);
        context.beginPath();
        context.moveTo(x, area.y);
        context.lineTo(x, area.y + area.h);
        context.stroke();
      });
      context.restore();
    }

    run.charts.forEach(function (chart, index) {
      var box = document.getElementById('chart-' + chart.id);
      if (!box) {
        return;
      }
      var labels = ['t'].concat(chart.series.map(function (s) { return s.name; }));
      var rows = mergeSeries(chart.series);
      var empty = rows.length === 0;
      if (empty) {
        // Nothing was seen: the axes alone, over the whole run.
        var blank = [0];
        var last = [end];
        chart.series.forEach(function () { blank.push(null); last.push(null); });
        rows = [blank, last];
      }
      var series = {};
      if (chart.wide) {
        series[chart.wide] = { strokeWidth: 4 };
      }
      var options = {
        labels: labels,
        title: chart.title + (empty ? ' \u2014 nothing seen' : ''),
        xlabel: hours ? 'virtual time (h:mm)' : 'virtual time (s)',
        connectSeparatedPoints: true,
        stepPlot: !!chart.step,
        dateWindow: [0, end],
        height: 190,
        legend: 'always',
        labelsSeparateLines: false,
        colors: palette.slice(2 * index % 4, 2 * index % 4 + chart.series.length),
        series: series,
        axes: {},
        underlayCallback: underlay,
        drawCallback: function (g, initial) {
          var range = g.xAxisRange();
          box.setAttribute('data-x-from', String(range[0]));
          box.setAttribute('data-x-until', String(range[1]));
          if (syncing || initial) {
            return;
          }
          syncing = true;
          charts.forEach(function (other) {
            if (other !== g) {
              var theirs = other.xAxisRange();
              if (theirs[0] !== range[0] || theirs[1] !== range[1]) {
                other.updateOptions({ dateWindow: range });
              }
            }
          });
          syncing = false;
          showWindow(range);
        }
      };
      if (chart.range) {
        options.valueRange = chart.range;
      } else if (empty) {
        options.valueRange = [0, 1];
      }
      if (hours) {
        options.axes.x = { ticker: hourTicker };
      }
      charts.push(new Dygraph(box, rows, options));
    });
    showWindow([0, end]);

    document.getElementById('reset-zoom').addEventListener('click', function () {
      setWindow([0, end]);
    });

    // Expectations: a row with a time zooms every chart to it.
    Array.prototype.forEach.call(document.querySelectorAll('tr.expectation'), function (row) {
      var e = (run.expectations || [])[Number(row.getAttribute('data-index'))];
      if (!e || e.from === null) {
        return;
      }
      function zoom() {
        var from = e.from;
        var until = e.until !== null ? e.until : e.from;
        var pad = Math.max((until - from) * 0.1, Math.min(0.5, end / 20));
        var range = [Math.max(0, from - pad), Math.min(end, until + pad)];
        if (range[1] <= range[0]) {
          range = [Math.max(0, from - pad), from + pad];
        }
        Array.prototype.forEach.call(document.querySelectorAll('tr.expectation.selected'),
          function (r) { r.classList.remove('selected'); });
        row.classList.add('selected');
        setWindow(range);
        document.getElementById('charts').scrollIntoView({ block: 'start' });
      }
      row.classList.add('zooms');
      row.addEventListener('click', zoom);
      row.addEventListener('keydown', function (event) {
        if (event.key === 'Enter' || event.key === ' ') {
          event.preventDefault();
          zoom();
        }
      });
    });

    // The latency histogram: bars from the run report's bins, p50, p99 and max marked.
    var latency = run.latency || {};
    var box = document.getElementById('chart-latency');
    if (box && latency.counts && latency.counts.length > 0) {
      var rows = latency.edges_ms.map(function (upper, k) {
        return [upper - latency.bin_ms, latency.counts[k]];
      });
      rows.push([latency.edges_ms[latency.edges_ms.length - 1], 0]);
      var marks = [['p50', latency.p50], ['p99', latency.p99], ['max', latency.max]];
      new Dygraph(box, rows, {
        labels: ['latency (ms)', 'reports'],
        title: 'Report latency (' + latency.bin_ms + ' ms bins' +
          (latency.over_range ? ', ' + latency.over_range + ' over 100 ms' : '') + ')',
        xlabel: 'latency (ms)',
        stepPlot: true,
        fillGraph: true,
        height: 200,
        legend: 'always',
        colors: ['#1f77b4'],
        drawCallback: function (g) {
          var range = g.xAxisRange();
          box.setAttribute('data-x-from', String(range[0]));
          box.setAttribute('data-x-until', String(range[1]));
        },
        underlayCallback: function (context, area, g) {
          context.save();
          context.font = '11px sans-serif';
          marks.forEach(function (m, k) {
            if (m[1] === null || m[1] === undefined) {
              return;
            }
            // Grey, dashed: the bars are the only colour in the chart.
            var x = g.toDomXCoord(m[1]);
            context.setLineDash(k === 2 ? [2, 3] : [6, 3]);
            context.strokeStyle = '#555';
            context.fillStyle = '#333';
            context.beginPath();
            context.moveTo(x, area.y);
            context.lineTo(x, area.y + area.h);
            context.stroke();
            context.fillText(m[0] + ' ' + m[1] + ' ms', x + 3, area.y + 12 + 13 * k);
          });
          context.restore();
        }
      });
    } else if (box) {
      box.textContent = 'No report had a latency in this run.';
      box.classList.add('empty');
    }
  }

  // The least and the greatest of `values` ([Infinity, -Infinity] when empty), by a loop: an
  // argument a value (Math.min.apply, spread) overflows the call stack past some 100k runs.
  function extent(values) {
    var low = Infinity;
    var high = -Infinity;
    for (var k = 0; k < values.length; k++) {
      if (values[k] < low) {
        low = values[k];
      }
      if (values[k] > high) {
        high = values[k];
      }
    }
    return [low, high];
  }

  // Figures where less is worse; for the rest more is worse.
  var lessIsWorse = { 'reports': true, 'wire_utilisation': true, 'ledger_balanced': true };

  function drawCampaign(campaign) {
    var table = document.getElementById('run-table');
    var body = table.tBodies[0];
    var rows = Array.prototype.slice.call(body.rows);
    var filter = document.getElementById('run-filter');
    var verdictFilter = document.getElementById('verdict-filter');

    // Sorting: a heading click sorts by its column, again the other way; empty cells last.
    Array.prototype.forEach.call(table.tHead.rows[0].cells, function (heading, column) {
      heading.classList.add('sortable');
      heading.setAttribute('tabindex', '0');
      function sort() {
        var ascending = heading.getAttribute('aria-sort') !== 'ascending';
        Array.prototype.forEach.call(table.tHead.rows[0].cells, function (h) {
          h.removeAttribute('aria-sort');
        });
        heading.setAttribute('aria-sort', ascending ? 'ascending' : 'descending');
        var type = heading.getAttribute('data-type');
        var keyed = rows.map(function (row, k) {
          var text = row.cells[column].textContent;
          var number = text === '' ? NaN : Number(text);
          return { row: row, k: k, text: text, number: number };
        });
        var numeric = type === 'number' || (type === 'auto' && keyed.every(function (e) {
          return e.text === '' || !isNaN(e.number);
        }));
        keyed.sort(function (a, b) {
          var empty = (a.text === '') - (b.text === '');
          if (empty !== 0) {
            return empty;
          }
          var order = numeric ? a.number - b.number : a.text.localeCompare(b.text);
          return (ascending ? order : -order) || a.k - b.k;
        });
        keyed.forEach(function (e) { body.appendChild(e.row); });
      }
      heading.addEventListener('click', sort);
      heading.addEventListener('keydown', function (event) {
        if (event.key === 'Enter') {
          sort();
        }
      });
    });

    function applyFilter() {
      var words = filter.value.toLowerCase().split(/\s+/).filter(function (w) { return w; });
      var verdict = verdictFilter.value;
      var shown = 0;
      rows.forEach(function (row) {
        var text = row.textContent.toLowerCase();
        var keep = (!verdict || row.getAttribute('data-verdict') === verdict) &&
          words.every(function (w) { return text.indexOf(w) >= 0; });
        row.style.display = keep ? '' : 'none';
        shown += keep ? 1 : 0;
      });
      document.getElementById('run-count').textContent = String(shown);
    }
    filter.addEventListener('input', applyFilter);
    verdictFilter.addEventListener('change', applyFilter);

    // Distributions: a histogram of each key figure over the runs that have it.
    var holder = document.getElementById('distribution-charts');
    campaign.figures.forEach(function (path, index) {
      var values = campaign.runs.map(function (r) { return r.values[path]; })
        .filter(function (v) { return v !== null && v !== undefined; });
      if (values.length === 0) {
        return;
      }
      var range = extent(values);
      var low = range[0];
      var high = range[1];
      var bins = Math.min(20, Math.max(1, values.length));
      var width = high > low ? (high - low) / bins : 1;
      var counts = [];
      for (var k = 0; k < bins; k++) {
        counts.push(0);
      }
      values.forEach(function (v) {
        counts[Math.min(bins - 1, Math.floor((v - low) / width))] += 1;
      });
      var data = counts.map(function (c, k) { return [low + k * width, c]; });
      data.push([low + bins * width, 0]);
      var box = document.createElement('div');
      box.className = 'chart small';
      box.id = 'distribution-' + index;
      holder.appendChild(box);
      new Dygraph(box, data, {
        labels: [path, 'runs'],
        title: path,
        stepPlot: true,
        fillGraph: true,
        height: 150,
        colors: [palette[index % palette.length]],
        legend: 'follow'
      });
    });

    // The grid over two parameters, coloured by failures or by a figure's worst value.
    var xSelect = document.getElementById('grid-x');
    var ySelect = document.getElementById('grid-y');
    var colour = document.getElementById('grid-colour');
    function option(select, value, label) {
      var o = document.createElement('option');
      o.value = value;
      o.textContent = label;
      select.appendChild(o);
    }
    campaign.parameters.forEach(function (p) {
      option(xSelect, p, p);
      option(ySelect, p, p);
    });
    option(ySelect, '', '(all runs)');
    option(colour, '', 'share of runs failed');
    campaign.figures.forEach(function (f) { option(colour, f, 'worst ' + f); });
    if (campaign.parameters.length > 1) {
      ySelect.value = campaign.parameters[1];
    } else {
      ySelect.value = '';
    }

    function keyOf(run, p) {
      var v = p ? run.params[p] : '';
      return v === undefined ? '' : typeof v === 'string' ? v : JSON.stringify(v);
    }
    function distinct(p) {
      var seen = [];
      campaign.runs.forEach(function (r) {
        var k = keyOf(r, p);
        if (seen.indexOf(k) < 0) {
          seen.push(k);
        }
      });
      return seen.sort(function (a, b) {
        return isNaN(a) || isNaN(b) || a === '' || b === '' ? a.localeCompare(b) : a - b;
      });
    }
    function drawGrid() {
      var px = xSelect.value;
      var py = ySelect.value;
      var figure = colour.value;
      var xs = distinct(px);
      var ys = distinct(py);
      var cells = {};
      campaign.runs.forEach(function (r) {
        var key = keyOf(r, py) + '\u0000' + keyOf(r, px);
        var cell = cells[key] || (cells[key] = { runs: 0, failed: 0, worst: null });
        cell.runs += 1;
        cell.failed += r.verdict === 'passed' ? 0 : 1;
        var v = figure ? r.values[figure] : null;
        if (v !== null && v !== undefined) {
          var worse = lessIsWorse[figure] ? v < cell.worst : v > cell.worst;
          if (cell.worst === null || worse) {
            cell.worst = v;
          }
        }
      });
      var worstValues = Object.keys(cells).map(function (k) { return cells[k].worst; })
        .filter(function (v) { return v !== null; });
      var span = extent(worstValues);
      var lo = span[0];
      var hi = span[1];
      var grid = document.createElement('table');
      grid.className = 'grid';
      var head = grid.createTHead().insertRow();
      var corner = document.createElement('th');
      corner.textContent = (py || 'all') + ' \\ ' + px;
      head.appendChild(corner);
      xs.forEach(function (x) {
        var th = document.createElement('th');
        th.textContent = x;
        head.appendChild(th);
      });
      var tbody = grid.createTBody();
      ys.forEach(function (y) {
        var tr = tbody.insertRow();
        var th = document.createElement('th');
        th.textContent = py ? y : 'all';
        tr.appendChild(th);
        xs.forEach(function (x) {
          var td = tr.insertCell();
          var cell = cells[y + '\u0000' + x];
          if (!cell) {
            td.className = 'none';
            return;
          }
          var share;
          if (figure) {
            td.textContent = cell.worst === null ? 'none' : String(+cell.worst.toPrecision(6));
            share = cell.worst === null || hi === lo ? 0 :
              (lessIsWorse[figure] ? hi - cell.worst : cell.worst - lo) / (hi - lo);
          } else {
            td.textContent = cell.failed + ' of ' + cell.runs + ' failed';
            share = cell.failed / cell.runs;
          }
          td.setAttribute('data-failed', String(cell.failed));
          td.setAttribute('data-runs', String(cell.runs));
          td.style.background = 'rgba(220, 40, 30, ' + (0.08 + 0.72 * share).toFixed(3) + ')';
        });
      });
      var place = document.getElementById('grid-table');
      place.textContent = '';
      place.appendChild(grid);
    }
    [xSelect, ySelect, colour].forEach(function (s) { s.addEventListener('change', drawGrid); });
    drawGrid();
  }

  var kind = document.body.getAttribute('data-page');
  if (kind === 'run' && data.charts) {
    drawRun(data);
  } else if (kind === 'campaign' && data.runs) {
    drawCampaign(data);
  }
})();
