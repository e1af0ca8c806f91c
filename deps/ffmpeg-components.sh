# What the engine asks of an FFmpeg build, and the check that a build holds
# it; sourced by the steps that provide one, after lib.sh, never run.
FFMPEG_ENCODERS="libmp3lame aac libopus pcm_s16le pcm_s16be flac libvpx-vp9 mpeg4 libx264 ffv1"
FFMPEG_FILTERS="scale pad setsar fps setpts atempo fade afade apad loudnorm subtitles anullsrc aresample aformat
  asetpts concat segment asegment nullsink anullsink"
FFMPEG_DEMUXERS="concat lavfi mov matroska wav mp3 flac ogg aiff avi aac asf mpegts mpeg"
FFMPEG_MUXERS="null mp4 mov ipod matroska webm mp3 wav flac ogg opus aiff avi"
FFMPEG_PROTOCOLS="file pipe"

# ffmpeg_check_components CMD...: CMD is an ffmpeg (with whatever runs it in
# front); every encoder, filter, demuxer, muxer and protocol above must be in
# its listings.
ffmpeg_check_components() {
  local option names listing name tool
  tool="$(basename "${*: -1}")"
  for option in encoders filters demuxers muxers protocols; do
    case "$option" in
      encoders) names="$FFMPEG_ENCODERS" ;;
      filters) names="$FFMPEG_FILTERS" ;;
      demuxers) names="$FFMPEG_DEMUXERS" ;;
      muxers) names="$FFMPEG_MUXERS" ;;
      protocols) names="$FFMPEG_PROTOCOLS" ;;
    esac
    listing="$("$@" -hide_banner "-$option" 2>/dev/null < /dev/null | tr -d '\r')" \
      || die "$tool -$option failed"
    for name in $names; do
      case "$option" in
        protocols) grep -qx "  $name" <<< "$listing" ;;
        demuxers | muxers) grep -qE "^ [D ][E ]d? +([a-z0-9_]+,)*$name(,[a-z0-9_]+)* " <<< "$listing" ;;
        *) grep -qE "^ [A-Z.|]+ +$name " <<< "$listing" ;;
      esac || die "$tool has no ${option%s} '$name'"
    done
  done
}
