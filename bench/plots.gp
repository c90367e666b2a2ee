# SPDX-License-Identifier: MIT
# The benchmark report's two plots, from the data files that
# scripts/bench_report.py writes: each block one series, each line
# "n median lower-quartile upper-quartile". Set by the caller: fork, register
# (the files), out (the directory), ymin and ymax (the registration plot's
# range, which covers its data), and t0 to t7 (the series' titles).
# Only what was measured is drawn: points with their quartiles, no line
# between them.
set terminal png size 960,600 noenhanced
set grid
set key left top Left reverse
set pointsize 1.2

set output out . '/bench-fork.png'
set title "fork + wait of a separate program against recorded triples\n(timed; the median over processes, bars from the lower to the upper quartile)"
set xlabel 'recorded triples (the series set apart by 100 to 300 triples, to be seen)'
set ylabel 'microseconds per fork + wait'
set xrange [-800:17200]
set yrange [0:*]
plot fork index 0 using ($1-150):2:3:4 with yerrorbars pt 7 lc 1 title t0, \
     '' index 1 using ($1-50):2:3:4 with yerrorbars pt 5 lc 2 title t1, \
     '' index 2 using ($1+50):2:3:4 with yerrorbars pt 9 lc 3 title t2, \
     '' index 3 using ($1+150):2:3:4 with yerrorbars pt 11 lc 4 title t3

set output out . '/bench-register.png'
set title "one registration against triples already recorded, in one process\n(timed, a window of 32 registrations at a time; the median over processes, bars the quartiles)"
set xlabel 'triples already recorded'
set ylabel 'nanoseconds per registration (logarithmic)'
set xrange [-100:4200]
set logscale y 10
set yrange [ymin:ymax]
set ytics (1, 2, 3, 5, 7, 10, 15, 20, 30, 50, 70, 100, 150, 200, 300, 500, 700, 1000, 2000, 5000)
set mytics 1
set key left top Left reverse
plot register index 0 using 1:2:3:4 with yerrorbars pt 7 ps 0.7 lc 1 title t4, \
     '' index 1 using 1:2:3:4 with yerrorbars pt 5 ps 0.7 lc 2 title t5, \
     '' index 2 using 1:2:3:4 with yerrorbars pt 9 ps 0.7 lc 3 title t6, \
     '' index 3 using 1:2:3:4 with yerrorbars pt 11 ps 0.7 lc 4 title t7
