// The script of tavrel-sim's HTML pages: it draws a page's charts from the JSON in #page-data
// with the inlined chart library (Dygraph). The tables are the page's markup and need no script;
// this adds only the charts, their shared zoom and the copy buttons.
//
// Invariants: nothing here asks for a file or the network (the page's Content-Security-Policy
// would refuse it anyway); every chart of a run page shows the same window of virtual time, and
// each chart's box carries the window it shows as data-x-from / data-x-until once drawn
// (seconds; milliseconds for the latency histogram, which has its own axis).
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

  function drawRun(run) {
    var end = run.end_s > 0 ? run.end_s : 1;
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
      context.setLineDash([]);
      context.strokeStyle = 'rgba(200, 0, 0, 0.8)';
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
      (chart.y2 || []).forEach(function (name) { series[name] = { axis: 'y2' }; });
      if (chart.wide) {
        series[chart.wide] = { strokeWidth: 4 };
      }
      var options = {
        labels: labels,
        title: chart.title + (empty ? ' \u2014 nothing seen' : ''),
        xlabel: 'virtual time (s)',
        connectSeparatedPoints: true,
        stepPlot: !!chart.step,
        dateWindow: [0, end],
        height: 190,
        legend: 'always',
        labelsSeparateLines: false,
        colors: palette.slice(2 * index % 4, 2 * index % 4 + chart.series.length),
        series: series,
        axes: { y2: { independentTicks: true, drawAxis: true } },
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
      if (!chart.series.some(function (s) { return (chart.y2 || []).indexOf(s.name) >= 0; })) {
        delete options.axes;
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
            var x = g.toDomXCoord(m[1]);
            context.strokeStyle = ['#2ca02c', '#ff7f0e', '#d62728'][k];
            context.fillStyle = context.strokeStyle;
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

  if (document.body.getAttribute('data-page') === 'run' && data.charts) {
    drawRun(data);
  }
})();
