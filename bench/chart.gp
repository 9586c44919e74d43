# The chart of bench/run: requests per second and p99 latency by window, one line per answerer.
# Called with data (window, then rps and p99 for each answerer), output, titles ("|" between
# them, in column order) and machine (a title line) set.
field(s, i) = i <= 1 ? (strstrt(s, "|") > 0 ? s[1:strstrt(s, "|") - 1] : s) : field(s[strstrt(s, "|") + 1:], i - 1)
count(s) = strstrt(s, "|") > 0 ? 1 + count(s[strstrt(s, "|") + 1:]) : 1
n = count(titles)

set terminal pngcairo size 1400,600 font "sans,10"
set output output
set multiplot layout 1,2 title machine
set logscale x 2
set xtics ("1" 1, "16" 16, "64" 64)
set xrange [0.8:80]
set xlabel "window (requests outstanding)"
set grid
set logscale y
set key outside bottom center horizontal maxrows 2
set bmargin 7

set title "requests per second"
plot for [i=1:n] data using 1:(column(2 * i)) with linespoints linewidth 2 pointsize 1.2 title field(titles, i)
set title "p99 latency (microseconds)"
plot for [i=1:n] data using 1:(column(2 * i + 1)) with linespoints linewidth 2 pointsize 1.2 title field(titles, i)
unset multiplot
