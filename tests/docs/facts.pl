#!/usr/bin/perl
# SPDX-License-Identifier: MIT
# The version and the platforms that the README, the manual pages and docs/
# state, against the build: the project's version, and the configure presets
# (one "name libc arch" line each, from presets.cmake).
#
# What counts as a statement is kept narrow, so that prose may say what it
# likes around it:
#   - a version: a Debian package file name, a version after the word
#     "ptfork", libptfork.so.N, find_package(ptfork N);
#   - the platforms: the README's table whose header starts with
#     "architecture" and has a column per C library; the architectures and C
#     libraries that the README and ptfork(7) name; and any list of three or
#     more architectures in one sentence. When a C library is named within
#     a few words of such a list, the list is the whole list of one of the C
#     libraries named there; otherwise it may be any part of the build's
#     architectures;
#   - a preset: `--preset NAME`;
#   - a default of a setting of bench/settings.txt: a variable that overrides
#     one ("environment VARIABLE KEY" there), named with "default N" or
#     "defaults to N" after it in the same sentence, must give the setting's
#     value; and the code files (after --) must read the setting, not write
#     a default of their own for the variable ("${VARIABLE:-N}").
# Names in code spans and code blocks are identifiers (presets, triplets,
# paths), not claims, and are left out of the platform checks.
# Usage: facts.pl VERSION PRESETS_FILE SETTINGS_FILE README MANPAGE... DOC... [-- CODE...]
use strict;
use warnings;

my ($version, $presets_file, $settings_file, @files) = @ARGV;
my @code;
for my $i (0 .. $#files) {
    next unless $files[$i] eq '--';
    @code = @files[ $i + 1 .. $#files ];
    @files = @files[ 0 .. $i - 1 ];
    last;
}
my ($major) = $version =~ /^(\d+)/;
my $failed = 0;
sub fail { print STDERR "FAIL: $_[0]\n"; $failed = 1; }

my (%preset, %arches, %libcs);
open(my $pf, '<', $presets_file) or die "$presets_file: $!";
while (<$pf>) {
    my ($name, $libc, $arch) = split;
    next unless defined $arch;
    $preset{$name} = "$libc $arch";
    $arches{$libc}{$arch} = 1;
    $arches{any}{$arch} = 1;
    $libcs{$libc} = 1;
}
close $pf;
die "no presets read from $presets_file\n" unless %preset;

my (%setting, %overrides);
open(my $sf, '<', $settings_file) or die "$settings_file: $!";
while (<$sf>) {
    next if /^\s*(#|$)/;
    my ($key, @values) = split;
    $setting{$key} = "@values";
    $overrides{ $values[0] } = $values[1] if $key eq 'environment';
}
close $sf;
die "no variable overrides a setting in $settings_file\n" unless %overrides;

# Linux architectures under the names Debian's GNU triplets give them. The
# package architectures (amd64, arm64) are another list, and left alone.
my @vocabulary = qw(x86_64 i386 aarch64 armhf armel riscv64 ppc64el ppc64le
  ppc64 s390x mips64el mipsel loongarch64 sparc64);
my %vocabulary = map { $_ => 1 } @vocabulary, keys %{ $arches{any} };
my $arch_re = join '|', sort { length $b <=> length $a } keys %vocabulary;
my $word_arch = qr/(?<![\w\-.\/`+])($arch_re)(?![\w\-\/`+])(?!\.\w)/;
my $word_glibc = qr/GNU C library|(?<![\w\-.\/`])glibc(?![\w\-\/`])/i;
my $word_musl = qr/(?<![\w\-.\/`])musl(?![\w\-\/`])(?!\.\w)/i;
# How many words either side of a list a C library may be named to own it.
my $window = 8;

sub vcmp {
    my @a = split /\./, $_[0];
    my @b = split /\./, $_[1];
    while (@a || @b) {
        my $d = (shift(@a) // 0) <=> (shift(@b) // 0);
        return $d if $d;
    }
    return 0;
}

sub libcs_named {
    my %named;
    $named{glibc} = 1 if $_[0] =~ $word_glibc;
    $named{musl} = 1 if $_[0] =~ $word_musl;
    return %named;
}

# Sentences of prose, each with the line it starts on: code blocks dropped,
# code spans blanked, headings, list items and table rows on their own.
sub sentences {
    my ($path, $text) = @_;
    my @out;
    my ($line, $buffer, $fence) = (0, '', 0);
    my @starts;    # where each line begins in the buffer, and its number
    my $flush = sub {
        my $pos = 0;
        for my $part (split /(?<=[.;])\s+/, $buffer) {
            my $at = index($buffer, $part, $pos);
            $pos = $at + length $part;
            my ($n) = reverse map { $_->[1] } grep { $_->[0] <= $at } @starts;
            push @out, [ $n, $part ] if $part =~ /\S/;
        }
        ($buffer, @starts) = ('');
    };
    my $troff = $path =~ /\.\d\w*$/;
    for my $l (split /\n/, $text) {
        $line++;
        if ($troff) {
            next if $l =~ /^\.\\"/;
            if ($l =~ s/^\.(\w+)\s*//) {
                my $macro = $1;
                if ($macro !~ /^(B|I|BR|BI|IB|IR|RB|RI)$/) {
                    $flush->();
                    push @out, [ $line, $l ] if $macro =~ /^(SH|SS)$/;
                    next if $macro !~ /^(TP|IP)$/;
                    $l =~ s/^\S+\s+\d+$// if $macro eq 'IP';
                }
            }
            $l =~ s/\\f[BIRP]//g;
            $l =~ s/\\-/-/g;
            $l =~ s/\\\(\w\w/ /g;
            $l =~ s/\\&//g;
        } else {
            if ($l =~ /^\s*(```|~~~)/) { $fence = !$fence; $flush->(); next; }
            next if $fence;
            if ($l =~ /^\s*$/ || $l =~ /^\s*(#|[-*+] |\d+\. |\|)/) { $flush->(); }
            $l =~ s/`[^`]*`/ CODE /g;
        }
        push @starts, [ length($buffer), $line ];
        $buffer .= ' ' . $l;
        $flush->() if !$troff && $l =~ /^\s*(#|\|)/;
    }
    $flush->();
    return @out;
}

my $readme;
for my $path (@files) {
    open(my $fh, '<', $path) or die "$path: $!";
    my $text = do { local $/; <$fh> };
    close $fh;
    my ($name) = $path =~ m{(?:^|/)((?:docs|man)/[^/]+|[^/]+)$};

    # The version, wherever one is written, code included.
    my $line = 0;
    for my $l (split /\n/, $text) {
        $line++;
        while ($l =~ /\b(libptfork[\w-]*)_(\d[\w.+~-]*?)_\w+\.deb\b/g) {
            fail("$name:$line: $1 package $2, but the version is $version") if $2 ne $version;
        }
        while ($l =~ /(?<![\w\/.-])ptfork[ -]v?(\d+\.\d+(?:\.\d+)*)\b/gi) {
            fail("$name:$line: says ptfork $1, but the version is $version") if $1 ne $version;
        }
        while ($l =~ /\blibptfork\.so\.(\d+(?:\.\d+)*)/g) {
            my $v = $1;
            fail("$name:$line: libptfork.so.$v, but the version is $version")
              if $v ne $major && $v ne $version;
        }
        while ($l =~ /find_package\(ptfork\s+(\d+(?:\.\d+)*)/g) {
            my $v = $1;
            fail("$name:$line: find_package(ptfork $v), which $version does not satisfy")
              if ($v =~ /^(\d+)/)[0] ne $major || vcmp($v, $version) > 0;
        }
        while ($l =~ /--preset[= ]([\w-]+)/g) {
            fail("$name:$line: --preset $1, which CMakePresets.json does not have")
              unless exists $preset{$1};
        }
    }

    # Defaults of the settings, in prose: across line breaks, within a sentence.
    my $flat = $text =~ s/\s+/ /gr;
    while ($flat =~ /(PTFORK_\w+)`?([^.;]*?)\bdefaults?(?: to| is)? (\d+)/g) {
        my ($variable, $value) = ($1, $3);
        next unless exists $overrides{$variable};
        my $want = $setting{ $overrides{$variable} } // '(none)';
        fail("$name: says $variable defaults to $value, but bench/settings.txt's "
              . "$overrides{$variable} is $want") if $value ne $want;
    }

    my %named_arches;
    my %named_libcs;
    for my $s (sentences($path, $text)) {
        my ($at, $sentence) = @$s;
        my %said = libcs_named($sentence);
        @named_libcs{ keys %said } = values %said;
        # Runs of architectures joined by nothing but commas, "and" and "or",
        # each with where it starts and ends.
        my @names;
        my $run;
        while ($sentence =~ /$word_arch/g) {
            my ($arch, $from, $to) = ($1, $-[0], $+[0]);
            $named_arches{$arch} = 1;
            if ($run && substr($sentence, $run->{to}, $from - $run->{to}) =~
                /^\s*,?\s*(?:(?:and|or)\s+)?$/) {
                push @{ $run->{arches} }, $arch;
                $run->{to} = $to;
                next;
            }
            push @names, $run if $run;
            $run = { arches => [$arch], from => $from, to => $to };
        }
        push @names, $run if $run;
        for my $list (@names) {
            my %set = map { $_ => 1 } @{ $list->{arches} };
            next if keys %set < 3;
            my $got = join ', ', sort keys %set;
            # The C libraries named within a few words of the list say whose
            # list it is.
            my @before = split ' ', substr($sentence, 0, $list->{from});
            my @after = split ' ', substr($sentence, $list->{to});
            my $near = join ' ', (@before > $window ? @before[-$window .. -1] : @before), '|',
              (@after > $window ? @after[0 .. $window - 1] : @after);
            my %in = libcs_named($near);
            if (%in) {
                my @match = grep {
                    my $l = $_;
                    join(', ', sort keys %{ $arches{$l} // {} }) eq $got
                } keys %in;
                next if @match;
                my $want = join '; ', map {
                    "$_: " . join(', ', sort keys %{ $arches{$_} // {} })
                } sort keys %in;
                fail("$name:$at: lists $got for " . join(' or ', sort keys %in) .
                  ", but the presets build $want");
            } else {
                my @unknown = grep { !$arches{any}{$_} } sort keys %set;
                fail("$name:$at: lists @unknown, which no preset builds") if @unknown;
            }
        }
    }

    if ($name eq 'README.md' || $name eq 'man/ptfork.7') {
        for my $arch (sort keys %{ $arches{any} }) {
            fail("$name names no $arch, which the presets build") unless $named_arches{$arch};
        }
        for my $libc (sort keys %libcs) {
            fail("$name does not name $libc, which the presets build") unless $named_libcs{$libc};
        }
    }
    $readme = $text if $name eq 'README.md';
}

# The README's table of platforms: one row per architecture, a column per
# C library, the presets in backticks.
die "facts.pl: no README.md given\n" unless defined $readme;
my (@columns, %table, $rows);
for my $l (split /\n/, $readme) {
    if (!@columns) {
        next unless $l =~ /^\|\s*architecture\s*\|/i;
        my @cells = map { s/^\s+|\s+$//gr } split /\|/, $l;
        shift @cells;
        for my $i (0 .. $#cells) {
            my %c = libcs_named($cells[$i]);
            push @columns, [ $i, keys %c ] if keys %c == 1;
        }
        fail("README.md's platform table has no column per C library") unless @columns;
        next;
    }
    last unless $l =~ /^\|/;
    next if $l =~ /^\|[-:|\s]+$/;
    my @cells = map { s/^\s+|\s+$//gr } split /\|/, $l;
    shift @cells;
    my $arch = $cells[0];
    $rows++;
    for my $col (@columns) {
        my ($i, $libc) = @$col;
        my @names = ($cells[$i] // '') =~ /`([^`]+)`/g;
        $table{$_} = "$libc $arch" for @names;
    }
}
fail("README.md has no table of platforms (a header starting \"| architecture |\")") unless $rows;
my %column_libcs = map { $_->[1] => 1 } @columns;
for my $libc (sort keys %libcs) {
    fail("README.md's platform table has no column for $libc") if $rows && !$column_libcs{$libc};
}
for my $name ($rows ? sort keys %preset : ()) {
    if (!exists $table{$name}) {
        fail("README.md's platform table lacks the preset $name ($preset{$name})");
    } elsif ($table{$name} ne $preset{$name}) {
        fail("README.md's platform table puts $name at $table{$name}, but it builds $preset{$name}");
    }
}
for my $name (sort keys %table) {
    fail("README.md's platform table names $name, which CMakePresets.json does not have")
      unless exists $preset{$name};
}

for my $path (@code) {
    open(my $fh, '<', $path) or die "$path: $!";
    my $line = 0;
    while (my $l = <$fh>) {
        $line++;
        while ($l =~ /\$\{(PTFORK_\w+):-([^}]*)\}/g) {
            my ($variable, $default) = ($1, $2);
            next unless exists $overrides{$variable};
            fail("$path:$line: gives $variable a default of its own ($default), not "
                  . "bench/settings.txt's $overrides{$variable}") if $default !~ /^\$/;
        }
    }
    close $fh;
}

exit $failed;
